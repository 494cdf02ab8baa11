#include "self_hosted/ssh_client.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/net_addr.h"
#include "base/poll_wait.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/tcp_dial.h"
#include "self_hosted/ssh_output.h"
#include "self_hosted/ssh_transport.h"

namespace korb {

class SshPrivateKey {
 public:
  explicit SshPrivateKey(ssh_key key) : key_(key) {}
  ~SshPrivateKey() { ssh_key_free(key_); }
  SshPrivateKey(const SshPrivateKey&) = delete;
  SshPrivateKey& operator=(const SshPrivateKey&) = delete;
  ssh_key get() const { return key_; }

 private:
  ssh_key key_;
};

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest single wait on the socket: libssh is asked again at least
// this often, whatever it is waiting for.
constexpr milliseconds kWaitSlice{250};
// How long the last packets of an ended command (the kill, the close) may
// take to leave.
constexpr int kFlushMs = 300;
constexpr int kMaxKeyboardRounds = 8;
// What the kill of a given-up command may take.
constexpr milliseconds kKillTimeout{1000};
constexpr size_t kWriteChunk = 64 << 10;

void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// Notes that the key asked for a passphrase and gives none: OpenSSL would
// otherwise ask on the terminal.
int refusePassphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

std::shared_ptr<const SshPrivateKey> importKey(const std::string& text, const char* passphrase, bool& asked) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase, refusePassphrase, &asked, &key) == SSH_OK && key) {
    return std::make_shared<const SshPrivateKey>(key);
  }
  if (key) ssh_key_free(key);
  return nullptr;
}

enum class Wake { Ready, TimedOut, Stopped, Failed };

// Waits until the socket has something for libssh (or can take what it
// holds), the deadline passes or the stop signal fires.
Wake waitSocket(ssh_session s, SteadyClock::time_point deadline, const StopSignal* cancel) {
  if (cancel && cancel->stopped()) return Wake::Stopped;
  auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
  if (left <= milliseconds(0)) return Wake::TimedOut;
  const int fd = ssh_get_fd(s);
  if (fd < 0) return Wake::Failed;
  pollfd p{fd, POLLIN, 0};
  if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) p.events |= POLLOUT;
  if (pollUntilStopped({&p, 1}, std::min(left, kWaitSlice), cancel) < 0) return Wake::Failed;
  if (cancel && cancel->stopped()) return Wake::Stopped;
  return Wake::Ready;
}

// Calls a non-blocking libssh step until it gives something else than
// `again`; wake tells why it stopped trying when it did.
template <class Step>
int drive(ssh_session s, int again, SteadyClock::time_point deadline, const StopSignal* cancel, Wake& wake, Step step) {
  wake = Wake::Ready;
  for (;;) {
    int rc = step();
    if (rc != again) return rc;
    wake = waitSocket(s, deadline, cancel);
    if (wake != Wake::Ready) return rc;
  }
}

std::string libsshError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? std::string(e) : std::string("connection lost");
}

std::string wakeText(Wake w, ssh_session s) {
  switch (w) {
    case Wake::TimedOut:
      return "i/o timeout";
    case Wake::Stopped:
      return "operation was canceled";
    default:
      return libsshError(s);
  }
}

// A command on a session the server or the network ended: libssh's own
// text for that is often "Socket error: Success", which tells the owner
// nothing.
Error commandError(ssh_session s) {
  if (!ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
    return Error(kSelfHostedConnectionLost).withDetail(SelfHostedConnectionLost{});
  }
  return Error(libsshError(s));
}

Error handshakeError(const std::string& why) { return Error("ssh: handshake failed: " + why); }

// "SHA256:" and the unpadded base64 of the key's digest, as ssh-keygen -l
// prints it; empty before the key exchange.
std::string hostKeyFingerprint(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return "";
  unsigned char* hash = nullptr;
  size_t len = 0;
  std::string out;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == SSH_OK) {
    if (char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len)) {
      out = text;
      ssh_string_free_char(text);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return out;
}

// A prompt the server sent, fit for an error text: one line, no control
// characters, at most 80 bytes.
std::string promptForText(std::string_view prompt) {
  std::string out;
  for (char c : trimSpace(prompt)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  if (out.size() > 80) {
    size_t cut = 80;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

struct AuthStep {
  int rc = SSH_AUTH_ERROR;
  std::optional<Error> refused;  // a prompt this client will not answer
};

AuthStep keyboardInteractive(ssh_session s, const std::string& password, SteadyClock::time_point deadline,
                             const StopSignal* cancel, Wake& wake) {
  for (int round = 0; round < kMaxKeyboardRounds; ++round) {
    int rc = drive(s, SSH_AUTH_AGAIN, deadline, cancel, wake, [&] { return ssh_userauth_kbdint(s, nullptr, nullptr); });
    if (rc != SSH_AUTH_INFO) return {rc, std::nullopt};
    const int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* prompt = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      std::string_view text = prompt ? prompt : "";
      if (!isPasswordPrompt(text, echo != 0)) {
        return {SSH_AUTH_DENIED,
                Error(strf("SSH 服务器要求输入密码以外的验证信息（%s），无法自动登录，请关闭二次验证或改用私钥登录",
                           promptForText(text)))};
      }
      ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str());
    }
  }
  return {SSH_AUTH_DENIED, std::nullopt};
}

const char* methodName(SshAuthMethod::Kind k) {
  switch (k) {
    case SshAuthMethod::Kind::Password:
      return "password";
    case SshAuthMethod::Kind::KeyboardInteractive:
      return "keyboard-interactive";
    case SshAuthMethod::Kind::PublicKey:
      return "publickey";
  }
  return "";
}

int offeredBit(SshAuthMethod::Kind k) {
  switch (k) {
    case SshAuthMethod::Kind::Password:
      return SSH_AUTH_METHOD_PASSWORD;
    case SshAuthMethod::Kind::KeyboardInteractive:
      return SSH_AUTH_METHOD_INTERACTIVE;
    case SshAuthMethod::Kind::PublicKey:
      return SSH_AUTH_METHOD_PUBLICKEY;
  }
  return 0;
}

// Logs in with the first method the server takes, as Go's client does:
// "none" first, which also tells which methods the server offers.
Status authenticate(ssh_session s, const std::vector<SshAuthMethod>& methods, SteadyClock::time_point deadline,
                    const StopSignal* cancel) {
  Wake wake;
  std::vector<std::string> attempted{"none"};
  int rc = drive(s, SSH_AUTH_AGAIN, deadline, cancel, wake, [&] { return ssh_userauth_none(s, nullptr); });
  if (wake != Wake::Ready) return fail(handshakeError(wakeText(wake, s)));
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return fail(handshakeError(libsshError(s)));
  int offered = ssh_userauth_list(s, nullptr);
  for (const SshAuthMethod& m : methods) {
    if (!(offered & offeredBit(m.kind))) continue;
    attempted.push_back(methodName(m.kind));
    AuthStep step;
    switch (m.kind) {
      case SshAuthMethod::Kind::Password:
        step.rc = drive(s, SSH_AUTH_AGAIN, deadline, cancel, wake,
                        [&] { return ssh_userauth_password(s, nullptr, m.password.c_str()); });
        break;
      case SshAuthMethod::Kind::KeyboardInteractive:
        step = keyboardInteractive(s, m.password, deadline, cancel, wake);
        break;
      case SshAuthMethod::Kind::PublicKey:
        step.rc = drive(s, SSH_AUTH_AGAIN, deadline, cancel, wake,
                        [&] { return ssh_userauth_publickey(s, nullptr, m.key->get()); });
        break;
    }
    if (wake != Wake::Ready) return fail(handshakeError(wakeText(wake, s)));
    if (step.refused) return fail(handshakeError(step.refused->message()));
    if (step.rc == SSH_AUTH_SUCCESS) return {};
    if (step.rc == SSH_AUTH_ERROR) return fail(handshakeError(libsshError(s)));
    if (step.rc == SSH_AUTH_PARTIAL) offered = ssh_userauth_list(s, nullptr);
  }
  std::string tried;
  for (const auto& a : attempted) tried += (tried.empty() ? "" : " ") + a;
  return fail(
      handshakeError(strf("ssh: unable to authenticate, attempted methods [%s], no supported methods remain", tried)));
}

// How a remote command ended, from the channel's requests.
struct ExitState {
  bool known = false;
  int status = -1;
  std::string signal;
};

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* e = static_cast<ExitState*>(user);
  e->known = true;
  e->status = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
  auto* e = static_cast<ExitState*>(user);
  e->known = true;
  e->signal = signal ? signal : "";
}

// Owns the session and the socket under it. libssh never closes a socket it
// was handed (SSH_OPTIONS_FD): its disconnect only says goodbye and lets go
// of the descriptor, so the close is ours; until then the server keeps the
// session and this process the descriptor.
class SshClient final : public RemoteRunner {
 public:
  SshClient(ssh_session s, int fd) : s_(s), fd_(fd) {}
  ~SshClient() override {
    ssh_disconnect(s_);
    ssh_free(s_);
    ::close(fd_);
  }
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  Result<RemoteResult> run(const RemoteCommand& cmd) override { return runMarked(cmd, true); }

 private:
  // With endOnGiveUp the command carries a run ID, and a command given up
  // at its time-out or cancel is killed on the server by that ID.
  Result<RemoteResult> runMarked(const RemoteCommand& cmd, bool endOnGiveUp);
  void killRun(const std::string& runId);

  ssh_session s_;
  int fd_;
};

// Frees the channel, and first takes its callbacks off it: libssh keeps a
// channel the server has not closed yet, and its late requests must not
// reach a caller that has returned.
class ChannelPtr {
 public:
  explicit ChannelPtr(ssh_channel ch) : ch_(ch) {}
  ~ChannelPtr() {
    if (!ch_) return;
    if (callbacks_) ssh_remove_channel_callbacks(ch_, callbacks_);
    ssh_channel_free(ch_);
  }
  ChannelPtr(const ChannelPtr&) = delete;
  ChannelPtr& operator=(const ChannelPtr&) = delete;
  ssh_channel get() const { return ch_; }
  explicit operator bool() const { return ch_ != nullptr; }
  void setCallbacks(ssh_channel_callbacks cb) {
    if (ssh_set_channel_callbacks(ch_, cb) == SSH_OK) callbacks_ = cb;
  }

 private:
  ssh_channel ch_;
  ssh_channel_callbacks callbacks_ = nullptr;
};

// Leaves a command that still runs: the "signal" request kills its process
// group where the server allows it (not for root on OpenSSH), and the
// channel is closed.
void abandon(ssh_session s, ssh_channel ch) {
  ssh_channel_request_send_signal(ch, "KILL");
  ssh_channel_close(ch);
  ssh_blocking_flush(s, kFlushMs);
}

void SshClient::killRun(const std::string& runId) {
  // Short, and not cut by the stop signal: shut-down waits this long at
  // most for it.
  auto r = runMarked(remoteKillCommand(runId, kKillTimeout), false);
  (void)r;
}

Result<RemoteResult> SshClient::runMarked(const RemoteCommand& cmd, bool endOnGiveUp) {
  if (cmd.timeout.count() <= 0) return fail("remote command: no time-out given");
  std::string runId;
  if (endOnGiveUp) {
    auto id = randomSelfHostedHex(16);
    if (!id) return fail(id.error());
    runId = std::move(*id);
  }
  auto line = remoteCommandLine(cmd, runId);
  if (!line) return fail(line.error());
  const auto deadline = SteadyClock::now() + cmd.timeout;
  RemoteResult res;
  auto ended = [&](Wake w) {
    res.timedOut = w == Wake::TimedOut;
    res.cancelled = w == Wake::Stopped;
    return res.timedOut || res.cancelled;
  };

  // Declared before the channel: its callbacks point here until it is freed.
  ExitState exit;
  ssh_channel_callbacks_struct callbacks{};
  ssh_callbacks_init(&callbacks);
  callbacks.userdata = &exit;
  callbacks.channel_exit_status_function = onExitStatus;
  callbacks.channel_exit_signal_function = onExitSignal;

  ChannelPtr ch(ssh_channel_new(s_));
  if (!ch) return fail(commandError(s_));
  Wake wake;
  int rc = drive(s_, SSH_AGAIN, deadline, cmd.cancel, wake, [&] { return ssh_channel_open_session(ch.get()); });
  if (ended(wake)) return res;
  if (rc != SSH_OK) return fail(commandError(s_));
  ch.setCallbacks(&callbacks);
  auto giveUp = [&] {
    abandon(s_, ch.get());
    if (endOnGiveUp) killRun(runId);
    return res;
  };
  rc = drive(s_, SSH_AGAIN, deadline, cmd.cancel, wake,
             [&] { return ssh_channel_request_exec(ch.get(), line->c_str()); });
  if (ended(wake)) return giveUp();
  if (rc != SSH_OK) return fail(commandError(s_));

  std::string_view input = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  bool inputClosed = false;
  SelfHostedBoundedBuffer out(cmd.outputLimit), err(cmd.errorLimit);
  bool outEof = false, errEof = false;
  char buf[16384];
  for (;;) {
    if (!input.empty()) {
      int n = ssh_channel_write(ch.get(), input.data(), static_cast<uint32_t>(std::min(input.size(), kWriteChunk)));
      if (n == SSH_ERROR) return fail(commandError(s_));
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
    }
    if (input.empty() && !inputClosed) {
      ssh_channel_send_eof(ch.get());
      inputClosed = true;
    }
    for (int stream : {0, 1}) {
      bool& eof = stream ? errEof : outEof;
      while (!eof) {
        int n = ssh_channel_read_nonblocking(ch.get(), buf, sizeof buf, stream);
        if (n > 0) {
          (stream ? err : out).write(std::string_view(buf, static_cast<size_t>(n)));
        } else if (n == SSH_EOF) {
          eof = true;
        } else if (n == 0) {
          break;
        } else {
          return fail(commandError(s_));
        }
      }
    }
    // Past the end of the output only the exit status and the close are
    // left to come; this reads them in (its value is -1 until then).
    if (outEof && errEof && !exit.known) {
      ssh_channel_get_exit_status(ch.get());
      if (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return fail(commandError(s_));
    }
    if (outEof && errEof && (exit.known || ssh_channel_is_closed(ch.get()))) break;
    wake = waitSocket(s_, deadline, cmd.cancel);
    if (ended(wake)) return giveUp();
    if (wake == Wake::Failed) return fail(commandError(s_));
  }
  ssh_channel_close(ch.get());
  res.exitStatus = exit.signal.empty() ? exit.status : -1;
  res.exitSignal = exit.signal;
  res.outputOverflow = out.overflowed();
  res.out = out.take();
  res.err = err.take();
  return res;
}

}  // namespace

std::expected<std::shared_ptr<const SshPrivateKey>, SshKeyReadError> readSshPrivateKey(const std::string& text,
                                                                                       const std::string& passphrase) {
  initLibssh();
  bool asked = false;
  if (auto key = importKey(text, nullptr, asked)) return key;
  if (!asked) return std::unexpected(SshKeyReadError::Invalid);
  if (passphrase.empty()) return std::unexpected(SshKeyReadError::NeedsPassphrase);
  if (auto key = importKey(text, passphrase.c_str(), asked)) return key;
  return std::unexpected(SshKeyReadError::Invalid);
}

bool isPasswordPrompt(std::string_view prompt, bool echo) {
  if (echo) return false;
  const std::string text = lowerForMatch(prompt);
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
  };
  // A one-time password is named a password too.
  if (has({"one-time", "one time", "otp", "oath", "token", "code", "verification", "2fa", "two-factor", "验证码",
           "动态", "一次性", "令牌"})) {
    return false;
  }
  return has({"password", "passwd", "密码", "口令"});
}

SshConnectResult sshConnect(const SshConnectOptions& opts) {
  initLibssh();
  SshConnectResult out;
  const auto deadline = SteadyClock::now() + opts.timeout;
  auto hp = splitHostPort(opts.address);
  auto fd = connectTCP(opts.address, opts.timeout, opts.cancel);
  if (!fd) {
    out.error = fd.error();
    return out;
  }
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  ssh_session s = ssh_new();
  if (!s) {
    ::close(*fd);
    out.error = Error("ssh: out of memory");
    return out;
  }
  // From here the client ends both on every way out of the dial.
  std::unique_ptr<SshClient> client = std::make_unique<SshClient>(s, *fd);
  const bool no = false;
  const int quiet = SSH_LOG_NOLOG;
  socket_t sock = *fd;
  ssh_options_set(s, SSH_OPTIONS_HOST, hp ? hp->host.c_str() : opts.address.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, opts.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
  // Nothing of the service account's ~/.ssh or of /etc/ssh takes part: the
  // host key is checked against the record alone.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  ssh_set_blocking(s, 0);

  Wake wake;
  int rc = drive(s, SSH_AGAIN, deadline, opts.cancel, wake, [&] { return ssh_connect(s); });
  out.fingerprint = hostKeyFingerprint(s);
  if (wake != Wake::Ready || rc != SSH_OK) {
    out.error = handshakeError(wakeText(wake, s));
    return out;
  }
  if (out.fingerprint.empty()) {
    out.error = handshakeError("the server presented no host key");
    return out;
  }
  if (opts.checkHostKey) {
    if (auto st = opts.checkHostKey(out.fingerprint); !st) {
      out.error = handshakeError(st.error().message());
      return out;
    }
  }
  if (auto st = authenticate(s, opts.auth, deadline, opts.cancel); !st) {
    out.error = st.error();
    return out;
  }
  out.client = std::move(client);
  return out;
}

}  // namespace korb
