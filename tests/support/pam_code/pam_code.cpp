// A PAM module for the SSH tests only: asks for a one-time code with the
// input hidden, as a server with two-factor login does, and takes "123456".
// sshd loads it by its path from the test's own PAM file. Written against
// the PAM ABI directly, so the build needs no PAM headers.
#include <cstdlib>
#include <cstring>

extern "C" {

struct pam_handle;
struct pam_message {
  int msg_style;
  const char* msg;
};
struct pam_response {
  char* resp;
  int resp_retcode;
};
struct pam_conv {
  int (*conv)(int count, const pam_message** messages, pam_response** responses, void* appdata);
  void* appdata_ptr;
};

int pam_get_item(const pam_handle* handle, int type, const void** item);

namespace {
constexpr int kPamSuccess = 0;
constexpr int kPamAuthErr = 7;
constexpr int kPamConv = 5;
constexpr int kPamPromptEchoOff = 1;
}  // namespace

__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle* handle, int, int, const char**) {
  const void* item = nullptr;
  if (pam_get_item(handle, kPamConv, &item) != kPamSuccess || !item) return kPamAuthErr;
  const auto* conv = static_cast<const pam_conv*>(item);
  const pam_message message{kPamPromptEchoOff, "Verification code: "};
  const pam_message* messages[] = {&message};
  pam_response* responses = nullptr;
  if (conv->conv(1, messages, &responses, conv->appdata_ptr) != kPamSuccess || !responses) return kPamAuthErr;
  const bool ok = responses[0].resp && std::strcmp(responses[0].resp, "123456") == 0;
  std::free(responses[0].resp);
  std::free(responses);
  return ok ? kPamSuccess : kPamAuthErr;
}

__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle*, int, int, const char**) { return kPamSuccess; }

}  // extern "C"
