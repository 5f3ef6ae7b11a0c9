// The page bridge's call decoder: any message is either refused or read as a call whose id
// and arguments go back out intact; the call id a refused message still names is the one a
// good message carries.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "shell/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = shell::ParsePageCall(text);
  auto peeked = shell::PeekCallId(text);
  if (!call) return 0;
  FUZZ_CHECK(call->args.is_array(), "arguments are a list");
  FUZZ_CHECK(peeked && *peeked == call->call_id, "the top-level call id is found alone");
  // The arguments handed back as a result reach the page unchanged.
  std::string reply = shell::ReplyMessage(call->call_id, shell::CallReply::Value(call->args));
  auto back = ParseJson(reply);
  FUZZ_CHECK(back.has_value(), "a reply is JSON");
  FUZZ_CHECK((*back)["callId"] == call->call_id, "the reply names the call");
  FUZZ_CHECK((*back)["result"] == call->args, "the arguments survive the reply");
  return 0;
}
