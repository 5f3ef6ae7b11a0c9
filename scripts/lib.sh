# Shared shell helpers of Velto's scripts: the build root and running commands inside it.
# Sourced by scripts/run, scripts/test and scripts/in-root; not run by itself.

set -euo pipefail

VELTO_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VELTO_SHARED=$(cd "$VELTO_REPO/.." && pwd)/shared
VELTO_CACHE=${VELTO_CACHE:-/var/cache/velto}
VELTO_ROOT=$VELTO_CACHE/root
# VELTO_MIRROR: a Debian mirror for debootstrap; unset, debootstrap uses its own default.
VELTO_MIRROR=${VELTO_MIRROR:-}
VELTO_PACKAGES_FILE=$VELTO_REPO/scripts/packages.txt

die() { printf 'velto: %s\n' "$*" >&2; exit 1; }
note() { printf 'velto: %s\n' "$*" >&2; }

velto_packages() { sed -e 's/#.*//' -e 's/[[:space:]]//g' "$VELTO_PACKAGES_FILE" | grep -v '^$'; }
velto_packages_hash() { velto_packages | sort -u | sha256sum | cut -d' ' -f1; }

# The host needs debootstrap and bubblewrap. As root with apt-get they are installed here;
# otherwise the user is told what is missing.
velto_host_tools() {
  local missing=()
  command -v debootstrap >/dev/null 2>&1 || [ -x /usr/sbin/debootstrap ] || missing+=(debootstrap)
  command -v bwrap >/dev/null 2>&1 || missing+=(bubblewrap)
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
      note "installing ${missing[*]} on the host"
      apt-get update -qq >&2 || die "apt-get update failed on the host; install ${missing[*]} by hand"
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2 \
        || die "could not install ${missing[*]} on the host; install them by hand"
    else
      die "${missing[*]} missing: install them (as root: apt-get install ${missing[*]})"
    fi
  fi
  bwrap --ro-bind / / --proc /proc --dev /dev true 2>/dev/null \
    || die "bwrap cannot run here (user namespaces or privileges missing); run as root or enable unprivileged user namespaces"
}

# bwrap arguments shared by every command run inside the root.
velto_bwrap_base() {
  BWRAP_ARGS=(--bind "$VELTO_ROOT" / --proc /proc --dev /dev --tmpfs /tmp --tmpfs /run
    --ro-bind /etc/resolv.conf /etc/resolv.conf --die-with-parent)
}

# Commands that change the root itself (apt-get, dpkg) keep every capability.
velto_root_admin() {
  velto_bwrap_base
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    bwrap "${BWRAP_ARGS[@]}" --cap-add ALL --uid 0 --gid 0 "$@"
}

velto_ensure_root() {
  velto_host_tools
  mkdir -p "$VELTO_CACHE"
  exec 9>"$VELTO_CACHE/.lock"
  flock 9
  if [ ! -f "$VELTO_ROOT/.velto-bootstrapped" ]; then
    note "creating the build root in $VELTO_ROOT (Debian unstable, about a minute)"
    rm -rf "$VELTO_ROOT.partial"
    local debootstrap=debootstrap
    command -v debootstrap >/dev/null 2>&1 || debootstrap=/usr/sbin/debootstrap
    "$debootstrap" --variant=minbase sid "$VELTO_ROOT.partial" ${VELTO_MIRROR:+"$VELTO_MIRROR"} >"$VELTO_CACHE/debootstrap.log" 2>&1 \
      || { tail -20 "$VELTO_CACHE/debootstrap.log" >&2; die "debootstrap failed (log: $VELTO_CACHE/debootstrap.log)"; }
    rm -rf "$VELTO_ROOT"
    mv "$VELTO_ROOT.partial" "$VELTO_ROOT"
    touch "$VELTO_ROOT/.velto-bootstrapped"
  fi
  local want have=""
  want=$(velto_packages_hash)
  [ -f "$VELTO_ROOT/.velto-packages" ] && have=$(cat "$VELTO_ROOT/.velto-packages")
  if [ "$want" != "$have" ]; then
    note "installing the build root's packages (a few minutes the first time)"
    local log=$VELTO_CACHE/apt.log
    # shellcheck disable=SC2046
    velto_root_admin sh -c '
      set -e
      echo "APT::Sandbox::User \"root\";" > /etc/apt/apt.conf.d/90velto-sandbox
      echo "APT::Install-Recommends \"false\";" > /etc/apt/apt.conf.d/90velto-norecommends
      dpkg --configure -a || true
      apt-get -o Acquire::Check-Valid-Until=false -o Acquire::Retries=3 update
      apt-get -o Acquire::Retries=3 install -y "$@"
      apt-get clean
    ' velto-install $(velto_packages) >"$log" 2>&1 \
      || { tail -30 "$log" >&2; die "installing the build root's packages failed (log: $log)"; }
    echo "$want" >"$VELTO_ROOT/.velto-packages"
  fi
  flock -u 9
}

# Runs a command inside the root: the repository and ../shared at their own paths, a private
# /tmp, the host's network and certificate store, and the caller's environment.
velto_in_root() {
  velto_bwrap_base
  # The host's certificate authorities, so that npm and pip inside trust what the host trusts.
  if [ -d /etc/ssl/certs ]; then BWRAP_ARGS+=(--ro-bind /etc/ssl/certs /etc/ssl/certs); fi
  BWRAP_ARGS+=(--bind "$VELTO_REPO" "$VELTO_REPO")
  if [ -d "$VELTO_SHARED" ]; then BWRAP_ARGS+=(--ro-bind "$VELTO_SHARED" "$VELTO_SHARED"); fi
  mkdir -p "$VELTO_CACHE/home" "$VELTO_CACHE/fixtures"
  BWRAP_ARGS+=(--bind "$VELTO_CACHE/home" /root --bind "$VELTO_CACHE/fixtures" /var/cache/velto-fixtures)
  case "$PWD/" in
    "$VELTO_REPO"/*) BWRAP_ARGS+=(--chdir "$PWD") ;;
    *) BWRAP_ARGS+=(--chdir "$VELTO_REPO") ;;
  esac
  HOME=/root VELTO_FIXTURES=/var/cache/velto-fixtures VELTO_IN_ROOT=1 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bwrap "${BWRAP_ARGS[@]}" "$@"
}
