/*
 * Caps what is kept of a command's output and picks the text shown for a failed step.
 */
#include "self_hosted/ssh_output.h"

#include <algorithm>

#include "base/strings.h"

namespace korb {

size_t SelfHostedBoundedBuffer::write(std::string_view bytes) {
  // The min keeps the unsigned subtraction from wrapping. With a limit of 16384 and 16000 bytes
  // kept, room is 384, so a 500-byte write keeps 384 and sets the flag.
  const size_t room = limit_ - std::min(limit_, kept_.size());
  if (bytes.size() > room) overflow_ = true;
  kept_.append(bytes.substr(0, room));
  return bytes.size();
}

std::string tailSelfHostedOutput(std::string_view output) {
  output = trimSpace(output);
  if (output.size() <= kSelfHostedOutputTail) return std::string(output);
  output.remove_prefix(output.size() - kSelfHostedOutputTail);
  // A cut through a character would leave bytes no JSON answer can carry.
  while (!output.empty() && (static_cast<unsigned char>(output.front()) & 0xC0) == 0x80) output.remove_prefix(1);
  return std::string(output);
}

std::string selfHostedCommandError(const std::optional<Error>& err, std::string_view output) {
  std::string tail = tailSelfHostedOutput(output);
  // Output of white space alone trims to empty and falls through to the error.
  if (!tail.empty()) return tail;
  if (err && !err->message().empty()) return err->message();
  return "远程命令执行失败";
}

}  // namespace korb
