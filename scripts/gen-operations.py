#!/usr/bin/env python3
"""Generates the C++ dispatch table and the TypeScript call stubs of App's operations.

    gen-operations.py LIST --cpp-header H --cpp-dispatch INC --ts TS

LIST is src/app/operations.list. The identifier of an operation is the 32-bit FNV-1a hash of
"main.App." followed by its name. A line "[Domain]" opens the group of operations that the
domain object of that class implements; App reaches it through its accessor, the class name in
snake case (Dictation -> dictation(), TrayMenu -> tray_menu()); "[App]" is App itself. Outputs are
written only when their text changes, so that an unchanged list does not rebuild what depends on
them.
"""

import argparse
import os
import re
import sys

LINE = re.compile(r"^(\w+)\((.*)\)\s*->\s*(.+?)((?:\s+(?:page|entry))*)\s*$")
DOMAIN = re.compile(r"^\[([A-Z]\w*)\]$")
ARG = re.compile(r"^(\w+)\s*:\s*(string\[\]|string|bool|int|SettingsChange|handle)$")

CPP_ARG_TYPES = {
    "string": "std::string",
    "bool": "bool",
    "int": "int",
    "string[]": "TextListArg",
    "SettingsChange": "SettingsChangeArg",
}
TS_ARG_TYPES = {
    "string": "string",
    "bool": "boolean",
    "int": "number",
    "string[]": "string[]",
    "SettingsChange": "Partial<M.Settings>",
}
TS_PRIMITIVES = {"string": "string", "bool": "boolean", "int": "number", "void": "void"}
RECORDS = {
    "Settings", "CategoryPromptSettings", "TranscriptionEntry", "PermissionsState", "ModelInfo",
    "ModelRecommendation", "LLMStatus", "PersonalityMeta", "CategoryMeta", "UpdateInfo",
    "UpdateProgress", "AppLookupResult", "HotkeyHealthStatus", "HotkeyValidationResult",
    "WERResult", "SpeechModelStatus",
}


def fnv1a(text):
    h = 0x811C9DC5
    for b in text.encode("utf-8"):
        h ^= b
        h = (h * 0x01000193) & 0xFFFFFFFF
    return h


def accessor(domain):
    """The App accessor of a domain object: its class name in snake case; None for App itself."""
    if domain == "App":
        return None
    return re.sub(r"(?<!^)(?=[A-Z])", "_", domain).lower()


class Operation:
    def __init__(self, name, args, result, flags, domain, line_no):
        self.name = name
        self.domain = domain
        self.args = args  # [(name, type)]
        self.result = result
        self.page = "page" in flags
        self.entry = "entry" in flags
        self.id = fnv1a("main.App." + name)
        self.line_no = line_no


def parse(path):
    ops = []
    domain = None
    with open(path, encoding="utf-8") as f:
        for no, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            dm = DOMAIN.match(line)
            if dm:
                domain = dm.group(1)
                continue
            if domain is None:
                sys.exit(f"{path}:{no}: an operation before the first [Domain] line")
            m = LINE.match(line)
            if not m:
                sys.exit(f"{path}:{no}: cannot read the line: {line}")
            name, arg_text, result, flag_text = m.groups()
            args = []
            for part in filter(None, (p.strip() for p in arg_text.split(","))):
                am = ARG.match(part)
                if not am:
                    sys.exit(f"{path}:{no}: bad argument {part!r}")
                args.append((am.group(1), am.group(2)))
            flags = flag_text.split()
            if ("entry" in flags) != any(t == "handle" for _, t in args):
                sys.exit(f"{path}:{no}: 'handle' arguments and the flag 'entry' go together")
            ops.append(Operation(name, args, result.strip(), flags, domain, no))
    names = [o.name for o in ops]
    if len(set(names)) != len(names):
        sys.exit(f"{path}: an operation is listed twice")
    ids = [o.id for o in ops]
    if len(set(ids)) != len(ids):
        sys.exit(f"{path}: two operations share an identifier")
    return ops


def cpp_header(ops):
    out = [
        "// Generated from src/app/operations.list by scripts/gen-operations.py; do not edit.",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        "namespace velto::app {",
        "",
        "struct OperationInfo {",
        "  std::uint32_t id;",
        "  std::string_view name;",
        "  int arity;",
        "  bool page;   // a page of the web interface calls it",
        "  bool entry;  // only the entry point may call it; pages are always refused",
        "  std::string_view domain;  // the class of the domain object that implements it",
        "};",
        "",
        f"inline constexpr std::size_t kOperationCount = {len(ops)};",
        "",
        "inline constexpr std::array<OperationInfo, kOperationCount> kOperations = {{",
    ]
    for o in ops:
        out.append(
            f'    {{0x{o.id:08X}u, "{o.name}", {len(o.args)}, {str(o.page).lower()}, '
            f'{str(o.entry).lower()}, "{o.domain}"}},')
    out += ["}};", "", "namespace op {"]
    for o in ops:
        out.append(f"inline constexpr std::uint32_t k{o.name} = 0x{o.id:08X}u;")
    out += ["}  // namespace op", "", "}  // namespace velto::app", ""]
    return "\n".join(out)


def domain_object(domain):
    """The expression that reaches a domain object from `app`."""
    acc = accessor(domain)
    return "app" if acc is None else f"app.{acc}()"


def cpp_dispatch(ops):
    out = [
        "// Generated from src/app/operations.list by scripts/gen-operations.py; do not edit.",
        "// Included by app/dispatch.cpp, which provides the codec helpers used here. Each operation",
        "// is bound when its domain object has a member function of its name taking its arguments;",
        "// otherwise it answers \"not available yet\".",
        "",
    ]
    domains = []
    for o in ops:
        if o.domain not in domains:
            domains.append(o.domain)
    for d in domains:
        out.append("template <class A>")
        if accessor(d) is None:
            out.append(f"using Domain_{d} = A;")
        else:
            out.append(f"using Domain_{d} = std::remove_reference_t<decltype(std::declval<A&>().{accessor(d)}())>;")
    out.append("")
    for o in ops:
        if o.entry:
            continue
        params = ", ".join(f"{CPP_ARG_TYPES[t]} a{i}" for i, (_, t) in enumerate(o.args))
        call_args = ", ".join(f"a{i}" for i in range(len(o.args)))
        req_params = "D& d" + (", " + params if params else "")
        out.append(f"template <class D>")
        out.append(f"inline constexpr bool kBound_{o.name} = requires({req_params}) {{ d.{o.name}({call_args}); }};")
        out.append("")
        out.append("template <class D>")
        out.append(f"CallReply Op_{o.name}([[maybe_unused]] D& d, [[maybe_unused]] const Json& args) {{")
        out.append(f"  if constexpr (kBound_{o.name}<D>) {{")
        out.append(f'    if (auto bad = CheckArity("{o.name}", args, {len(o.args)})) return *bad;')
        for i, (_, t) in enumerate(o.args):
            out.append(f"    auto a{i} = DecodeArg<{CPP_ARG_TYPES[t]}>(args[{i}]);")
            out.append(f'    if (!a{i}) return BadArgument("{o.name}", {i});')
        moved = ", ".join(f"std::move(*a{i})" for i in range(len(o.args)))
        out.append(f"    return Invoke([&]() -> decltype(auto) {{ return d.{o.name}({moved}); }});")
        out.append("  } else {")
        out.append(f'    return NotAvailable("{o.name}");')
        out.append("  }")
        out.append("}")
        out.append("")
    out.append("template <class A>")
    out.append("CallReply DispatchOperation(A& app, std::uint32_t id, const Json& args) {")
    out.append("  switch (id) {")
    for o in ops:
        if o.entry:
            out.append(f'    case 0x{o.id:08X}u: return EntryOnly("{o.name}");')
        else:
            out.append(f"    case 0x{o.id:08X}u: return Op_{o.name}({domain_object(o.domain)}, args);")
    out.append("    default: return UnknownOperation(id);")
    out.append("  }")
    out.append("}")
    out.append("")
    out.append("template <class A>")
    out.append("std::vector<std::string_view> BoundOperationNames() {")
    out.append("  std::vector<std::string_view> names;")
    for o in ops:
        if not o.entry:
            out.append(f'  if constexpr (kBound_{o.name}<Domain_{o.domain}<A>>) names.push_back("{o.name}");')
    out.append("  return names;")
    out.append("}")
    out.append("")
    return "\n".join(out)


def split_top(text):
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "(<":
            depth += 1
        elif ch in ")>":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    parts.append(cur.strip())
    return parts


def ts_type(t):
    """(TypeScript type, converter expression taking one value or None when none is needed)."""
    if t.endswith("?"):
        inner, conv = ts_type(t[:-1])
        c = f"(v: unknown) => (v == null ? null : {conv}(v))" if conv else None
        return f"{inner} | null", c
    if t.endswith("[]"):
        inner, conv = ts_type(t[:-2])
        return f"{inner}[]", f"(v: unknown) => M.list(v, {conv or f'M.same<{inner}>'})"
    if t.startswith("map<") and t.endswith(">"):
        inner, conv = ts_type(t[4:-1])
        return f"Record<string, {inner}>", f"(v: unknown) => M.dict(v, {conv or f'M.same<{inner}>'})"
    if t in TS_PRIMITIVES:
        return TS_PRIMITIVES[t], None
    if t in RECORDS:
        return f"M.{t}", f"M.to{t}"
    sys.exit(f"unknown result type {t!r}")


def ts_result(result):
    r = result.strip()
    if r == "error":
        return "void", None
    if r.startswith("(") and r.endswith(")"):
        parts = split_top(r[1:-1])
        if len(parts) == 2 and parts[1] == "error":
            return ts_type(parts[0])
        if len(parts) != 2:
            sys.exit(f"bad result {result!r}")
        (t0, c0), (t1, c1) = ts_type(parts[0]), ts_type(parts[1])
        a = f"{c0}(p[0])" if c0 else "p[0]"
        b = f"{c1}(p[1])" if c1 else "p[1]"
        return (f"[{t0}, {t1}]",
                f"(v: unknown) => {{ const p = M.pair(v); return [{a}, {b}] as [{t0}, {t1}]; }}")
    return ts_type(r)


def ts_stubs(ops):
    out = [
        "// Generated from src/app/operations.list by scripts/gen-operations.py; do not edit.",
        "// One call function per operation of App, named like the operation.",
        "",
        'import { call } from "../bridge";',
        'import * as M from "../models";',
        "",
        "export const operationIds = {",
    ]
    for o in ops:
        out.append(f"  {o.name}: 0x{o.id:08x},")
    out += ["} as const;", ""]
    for o in ops:
        if o.entry:
            continue
        params = ", ".join(f"{n}: {TS_ARG_TYPES[t]}" for n, t in o.args)
        names = ", ".join(n for n, _ in o.args)
        rtype, conv = ts_result(o.result)
        if rtype == "void":
            body = f"return call(0x{o.id:08x}, [{names}]).then(() => undefined);"
        elif conv:
            body = f"return call(0x{o.id:08x}, [{names}]).then({conv});"
        else:
            body = f"return call(0x{o.id:08x}, [{names}]) as Promise<{rtype}>;"
        out.append(f"export function {o.name}({params}): Promise<{rtype}> {{")
        out.append(f"  {body}")
        out.append("}")
        out.append("")
    return "\n".join(out)


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("list")
    p.add_argument("--cpp-header")
    p.add_argument("--cpp-dispatch")
    p.add_argument("--ts")
    a = p.parse_args()
    ops = parse(a.list)
    if a.cpp_header:
        write_if_changed(a.cpp_header, cpp_header(ops))
    if a.cpp_dispatch:
        write_if_changed(a.cpp_dispatch, cpp_dispatch(ops))
    if a.ts:
        write_if_changed(a.ts, ts_stubs(ops))


if __name__ == "__main__":
    main()
