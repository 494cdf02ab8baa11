/*
 * Turns an add or update body for a self-hosted server into a checked request, and that request
 * into record fields. decodeSelfHostedServerRequest reads the JSON; for an update the two merge
 * functions then fill what was left empty from the stored record; normalizeSelfHostedRequest
 * trims, defaults and checks the result; the copy functions write it to a record. Merging has to
 * come before normalising, which rejects missing values and clears the credentials and uploads
 * that the chosen modes do not use. Nothing here keeps state between calls: the tables are
 * constant and each step works on the request it is given.
 */
#include "self_hosted/self_hosted_request.h"

#include "base/json_fields.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/links/country.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_tls.h"

namespace korb {

namespace {

// Counted in code points of the trimmed name, not in bytes, so 200 Chinese characters fit although
// they take 600 bytes in UTF-8.
constexpr size_t kMaxNameLength = 200;

// The longest text each field may hold, in bytes, before anything else is
// read from it: every one is stored in data.json, and the login values go
// to the server at each connection. An uploaded certificate and key have
// bounds of their own where they are checked.
struct TextBound {
  // A pointer to member, so that one loop can check fields of the same type; the optional
  // passphrase has another type and is checked apart from the tables.
  std::string SelfHostedServerRequest::*field;
  size_t maxBytes;
  const char* error;
};
constexpr TextBound kTextBounds[] = {
    {&SelfHostedServerRequest::host, 1024, "服务器地址格式无效"},
    {&SelfHostedServerRequest::sshUser, 256, "SSH 用户名不能超过 256 个字节"},
    {&SelfHostedServerRequest::sshPassword, 1024, "SSH 密码不能超过 1024 个字节"},
    {&SelfHostedServerRequest::sshPrivateKey, 16384, "SSH 私钥不能超过 16 KiB"},
    {&SelfHostedServerRequest::sshAuthMethod, 64, "不支持的 SSH 登录方式"},
    {&SelfHostedServerRequest::country, 64, "国家或地区代码无效"},
    {&SelfHostedServerRequest::sni, 1024, "Reality SNI 必须是有效域名"},
    {&SelfHostedServerRequest::tlsSource, 64, "不支持的证书来源"},
    {&SelfHostedServerRequest::tlsMode, 64, "不支持的证书处理方式"},
    {&SelfHostedServerRequest::tlsEmail, 254, "证书邮箱不能超过 254 个字节"},
    {&SelfHostedServerRequest::tlsName, 1024, "证书名称必须为有效 IP 或域名"},
    {&SelfHostedServerRequest::tlsCertFile, 4096, "证书路径不能超过 4096 个字节"},
    {&SelfHostedServerRequest::tlsKeyFile, 4096, "证书路径不能超过 4096 个字节"},
    {&SelfHostedServerRequest::tlsCertFileName, 255, "证书文件名不能超过 255 个字节"},
    {&SelfHostedServerRequest::tlsKeyFileName, 255, "证书文件名不能超过 255 个字节"},
};
// Stands outside the table because the passphrase is a std::optional, which the table's field
// pointer cannot refer to.
constexpr size_t kMaxPassphraseBytes = 1024;
// Names are counted in characters below; this only keeps the count short.
constexpr size_t kMaxNameBytes = kMaxNameLength * 4 + 1024;

// What each text that leaves the router (to libssh, which reads C strings,
// and to the server's scripts) or is shown may hold, and the text of its
// refusal. Blanks around a value that is trimmed before use do not count.
struct CleanText {
  std::string SelfHostedServerRequest::*field;
  OutsideText kind;
  const char* error;
  bool trimmed = true;
};
// Shared by the key and its passphrase, so a refusal does not tell which of the two was at fault.
constexpr const char* kBadKey = "SSH 私钥无效、格式不支持或私钥密码不正确（支持 OpenSSH / PEM 私钥）";
constexpr const char* kBadPaths = "请填写远端证书和私钥的绝对路径";
constexpr const char* kBadPem = "证书校验失败：PEM 格式无效，或证书与私钥不匹配";
// Rows are tried in this order and the first bad one gives the error. The password is the one row
// with trimmed = false: it is used exactly as typed, so characters at its ends count as well.
constexpr CleanText kCleanTexts[] = {
    {&SelfHostedServerRequest::name, OutsideText::Name, "参数错误"},
    {&SelfHostedServerRequest::host, OutsideText::Value, "服务器地址格式无效"},
    {&SelfHostedServerRequest::sshUser, OutsideText::Value, "SSH 用户名不能为空"},
    {&SelfHostedServerRequest::sshPassword, OutsideText::Value, "SSH 密码不能包含控制字符", false},
    {&SelfHostedServerRequest::sshPrivateKey, OutsideText::Lines, kBadKey},
    {&SelfHostedServerRequest::sshAuthMethod, OutsideText::Value, "不支持的 SSH 登录方式"},
    {&SelfHostedServerRequest::country, OutsideText::Value, "国家或地区代码无效"},
    {&SelfHostedServerRequest::sni, OutsideText::Value, "Reality SNI 必须是有效域名"},
    {&SelfHostedServerRequest::tlsSource, OutsideText::Value, "不支持的证书来源"},
    {&SelfHostedServerRequest::tlsMode, OutsideText::Value, "不支持的证书处理方式"},
    {&SelfHostedServerRequest::tlsEmail, OutsideText::Value, "自动申请需要域名和有效邮箱"},
    {&SelfHostedServerRequest::tlsName, OutsideText::Value, "证书名称必须为有效 IP 或域名"},
    {&SelfHostedServerRequest::tlsCertFile, OutsideText::Value, kBadPaths},
    {&SelfHostedServerRequest::tlsKeyFile, OutsideText::Value, kBadPaths},
    {&SelfHostedServerRequest::tlsCertPem, OutsideText::Lines, kBadPem},
    {&SelfHostedServerRequest::tlsKeyPem, OutsideText::Lines, kBadPem},
    {&SelfHostedServerRequest::tlsCertFileName, OutsideText::Name, "参数错误"},
    {&SelfHostedServerRequest::tlsKeyFileName, OutsideText::Name, "参数错误"},
};

Status checkCleanTexts(const SelfHostedServerRequest& r) {
  for (const CleanText& c : kCleanTexts) {
    const std::string& text = r.*c.field;
    if (!isCleanOutsideText(c.trimmed ? trimSpace(text) : text, c.kind)) return fail(c.error);
  }
  // Not trimmed, like the password, since blanks may belong to the passphrase. One that was not
  // sent has nothing to check.
  if (r.sshKeyPassphrase && !isCleanOutsideText(*r.sshKeyPassphrase, OutsideText::Value)) return fail(kBadKey);
  return {};
}

// Measures the raw text, surrounding blanks included, because it runs before anything is trimmed:
// a user name of 10 letters padded to 300 bytes is refused.
Status checkTextBounds(const SelfHostedServerRequest& r) {
  for (const TextBound& b : kTextBounds) {
    if ((r.*b.field).size() > b.maxBytes) return fail(b.error);
  }
  if (r.sshKeyPassphrase && r.sshKeyPassphrase->size() > kMaxPassphraseBytes) {
    return fail("私钥密码不能超过 1024 个字节");
  }
  // The limit here is 200 * 4 + 1024 = 1824 bytes. A name of 200 four-byte characters takes 800
  // and still passes with blanks around it; the exact count follows in normalizeSelfHostedRequest,
  // after trimming.
  if (r.name.size() > kMaxNameBytes) return fail("服务器名称不能超过 200 个字符");
  return {};
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Keeps "not sent" apart from "sent empty": a missing or null value leaves out unset, while ""
// sets it to an empty string. mergeSelfHostedSSHCredentials relies on the difference to decide
// whether the stored passphrase applies.
Status readOptionalText(const nlohmann::json& body, std::string_view key, std::optional<std::string>& out) {
  const nlohmann::json* v = jsonf::member(body, key);
  if (!v || v->is_null()) return {};
  std::string text;
  if (auto st = jsonf::asString(*v, text, key); !st) return st;
  out = std::move(text);
  return {};
}

Status normalizeTLS(SelfHostedServerRequest& r) {
  r.tlsMode = trimmed(r.tlsMode);
  r.tlsSource = trimmed(r.tlsSource);
  // The default must be set before the comparisons below, which accept only the two exact words.
  if (r.tlsSource.empty()) r.tlsSource = "remote";
  if (r.tlsSource != "local" && r.tlsSource != "remote") return fail("不支持的证书来源");
  // An upload is kept only for mode "existing" with source "local". With any other pair, an empty
  // mode included, the PEM texts and file names are dropped, also those just merged from the
  // stored record, so a record does not keep a private key it has no use for.
  if (r.tlsMode != "existing" || r.tlsSource != "local") {
    r.tlsCertPem.clear();
    r.tlsKeyPem.clear();
    r.tlsCertFileName.clear();
    r.tlsKeyFileName.clear();
  }
  r.tlsEmail = trimmed(r.tlsEmail);
  // An empty mode is allowed and stays empty; selfHostedTLSMode works out the effective one when
  // it is needed.
  if (!r.tlsMode.empty() && r.tlsMode != "selfsigned" && r.tlsMode != "acme" && r.tlsMode != "existing") {
    return fail("不支持的证书处理方式");
  }
  return {};
}

// Expects r.sshUser already trimmed, or a user name of blanks would pass the empty test.
Status normalizeSSH(SelfHostedServerRequest& r, const SelfHostedCredentialCheck& checkCredentials) {
  if (r.sshUser.empty()) return fail("SSH 用户名不能为空");
  r.sshAuthMethod = selfHostedAuthMethod(trimSpace(r.sshAuthMethod));
  r.sshPrivateKey = trimmed(r.sshPrivateKey);
  if (r.sshAuthMethod != "password" && r.sshAuthMethod != "private_key") return fail("不支持的 SSH 登录方式");
  // An empty std::function means no check was asked for. The check sees a scratch record holding
  // only the four credential fields, so it cannot depend on host, port or user name.
  if (checkCredentials) {
    SelfHostedServer scratch;
    scratch.sshPassword = r.sshPassword;
    scratch.sshAuthMethod = r.sshAuthMethod;
    scratch.sshPrivateKey = r.sshPrivateKey;
    scratch.sshKeyPassphrase = selfHostedPassphrase(r);
    if (auto st = checkCredentials(scratch); !st) return st;
  }
  // Only the chosen method's secrets survive, and only after the check has seen them all. A server
  // saved with a key therefore has no stored password to fall back on when it is later switched to
  // password login.
  if (r.sshAuthMethod == "private_key") {
    r.sshPassword.clear();
  } else {
    r.sshPrivateKey.clear();
    r.sshKeyPassphrase.reset();
  }
  return {};
}

}  // namespace

Result<SelfHostedServerRequest> decodeSelfHostedServerRequest(const nlohmann::json& body) {
  SelfHostedServerRequest r;
  if (body.is_null()) return r;
  if (!body.is_object()) return fail(jsonf::typeError(body, "selfHostedServerRequest", "object"));
  struct Text {
    const char* key;
    std::string SelfHostedServerRequest::*field;
  };
  // A new text field needs a row here, and usually also one in kTextBounds and kCleanTexts and a
  // line in a copy function; without the row here its value in the body is ignored.
  static const Text texts[] = {
      {"tls_source", &SelfHostedServerRequest::tlsSource},
      {"tls_cert_pem", &SelfHostedServerRequest::tlsCertPem},
      {"tls_key_pem", &SelfHostedServerRequest::tlsKeyPem},
      {"tls_cert_file_name", &SelfHostedServerRequest::tlsCertFileName},
      {"tls_key_file_name", &SelfHostedServerRequest::tlsKeyFileName},
      {"tls_mode", &SelfHostedServerRequest::tlsMode},
      {"tls_email", &SelfHostedServerRequest::tlsEmail},
      {"tls_name", &SelfHostedServerRequest::tlsName},
      {"tls_cert_file", &SelfHostedServerRequest::tlsCertFile},
      {"tls_key_file", &SelfHostedServerRequest::tlsKeyFile},
      {"name", &SelfHostedServerRequest::name},
      {"host", &SelfHostedServerRequest::host},
      {"ssh_user", &SelfHostedServerRequest::sshUser},
      {"ssh_password", &SelfHostedServerRequest::sshPassword},
      {"ssh_auth_method", &SelfHostedServerRequest::sshAuthMethod},
      {"ssh_private_key", &SelfHostedServerRequest::sshPrivateKey},
      {"country", &SelfHostedServerRequest::country},
      {"sni", &SelfHostedServerRequest::sni},
  };
  for (const auto& t : texts) {
    if (auto st = jsonf::read(body, t.key, r.*t.field, t.key); !st) return fail(st.error());
  }
  if (auto st = jsonf::read(body, "id", r.id, "id"); !st) return fail(st.error());
  if (auto st = jsonf::read(body, "ssh_port", r.sshPort, "ssh_port"); !st) return fail(st.error());
  if (auto st = jsonf::read(body, "xray_port", r.xrayPort, "xray_port"); !st) return fail(st.error());
  // Read apart from the table so that an absent passphrase stays unset instead of becoming empty
  // text.
  if (auto st = readOptionalText(body, "ssh_key_passphrase", r.sshKeyPassphrase); !st) return fail(st.error());
  return r;
}

void mergeSelfHostedSSHCredentials(SelfHostedServerRequest& req, const SelfHostedServer& stored) {
  if (req.sshAuthMethod.empty()) req.sshAuthMethod = selfHostedAuthMethod(stored.sshAuthMethod);
  // Tested untrimmed, so a password made of blanks counts as a new one, whereas a key made of
  // blanks counts as left empty.
  if (req.sshPassword.empty()) req.sshPassword = stored.sshPassword;
  if (trimSpace(req.sshPrivateKey).empty()) {
    req.sshPrivateKey = stored.sshPrivateKey;
    // A passphrase sent without a key is taken as the one for the stored key, and wins over the
    // stored passphrase.
    if (!req.sshKeyPassphrase) req.sshKeyPassphrase = stored.sshKeyPassphrase;
  } else if (!req.sshKeyPassphrase) {
    req.sshKeyPassphrase = "";
  }
}

void mergeSelfHostedCertificate(SelfHostedServerRequest& req, const SelfHostedServer& stored) {
  if (req.tlsSource.empty()) req.tlsSource = stored.tlsSource;
  if (req.tlsSource != "local" || stored.tlsSource != "local") return;
  // Chain and key are filled independently, so a new chain sent alone is paired with the stored
  // key. The file name goes with its PEM text: a name sent without the text is replaced by the
  // stored one.
  if (req.tlsCertPem.empty()) {
    req.tlsCertPem = stored.tlsCertPem;
    req.tlsCertFileName = stored.tlsCertFileName;
  }
  if (req.tlsKeyPem.empty()) {
    req.tlsKeyPem = stored.tlsKeyPem;
    req.tlsKeyFileName = stored.tlsKeyFileName;
  }
}

// The default is returned without a range check, so callers must pass a valid port. With default
// 443, 0 gives 443, while -1 and 65536 fail.
Result<int32_t> validateSelfHostedPort(int32_t port, int32_t defaultPort) {
  if (port == 0) return defaultPort;
  if (port < 1 || port > 65535) return fail("端口必须在 1-65535 之间");
  return port;
}

Result<SelfHostedServerRequest> normalizeSelfHostedRequest(SelfHostedServerRequest r,
                                                           const SelfHostedCredentialCheck& checkCredentials) {
  // Size first, then characters, then the rest: the later steps copy and parse the texts and can
  // count on both checks having passed.
  if (auto st = checkTextBounds(r); !st) return fail(st.error());
  if (auto st = checkCleanTexts(r); !st) return fail(st.error());
  if (auto st = normalizeTLS(r); !st) return fail(st.error());
  r.tlsName = lowerForMatch(trimSpace(r.tlsName));
  r.tlsCertFile = trimmed(r.tlsCertFile);
  r.tlsKeyFile = trimmed(r.tlsKeyFile);
  r.name = trimmed(r.name);
  r.sshUser = trimmed(r.sshUser);
  r.country = normalizeCountryCode(r.country);
  if (r.name.empty()) return fail("服务器名称不能为空");
  if (utf8CodePoints(r.name) > kMaxNameLength) return fail("服务器名称不能超过 200 个字符");
  auto host = normalizeSelfHostedHost(r.host);
  if (!host) return fail(host.error());
  r.host = std::move(*host);
  // Must follow the trimming of sshUser above.
  if (auto st = normalizeSSH(r, checkCredentials); !st) return fail(st.error());
  auto sshPort = validateSelfHostedPort(r.sshPort, 22);
  // The prefix tells the two ports apart, as the validator's own text names neither.
  if (!sshPort) return fail(errorf("SSH %w", sshPort.error()));
  auto xrayPort = validateSelfHostedPort(r.xrayPort, 443);
  if (!xrayPort) return fail(errorf("Xray %w", xrayPort.error()));
  r.sshPort = *sshPort;
  r.xrayPort = *xrayPort;
  // Compared after the defaults are filled in, so SSH on 443 with no Xray port given is refused
  // too, since that port becomes 443.
  if (r.sshPort == r.xrayPort) return fail("SSH 与节点端口不能相同");
  auto sni = normalizeSelfHostedSNI(r.sni);
  if (!sni) return fail(sni.error());
  r.sni = std::move(*sni);
  // Built only now, so that the TLS checks read the normalised host, ports and names.
  const SelfHostedServer scratch = selfHostedTLSScratch(r);
  const bool anyTLSValue = !r.tlsName.empty() || !r.tlsEmail.empty() || !r.tlsCertFile.empty() || !r.tlsKeyFile.empty();
  // The full TLS check runs only when there is something to check: a local certificate, the
  // self-signed mode, or a name, email or path given. Other requests may be saved with their TLS
  // settings still blank.
  if (usesLocalSelfHostedCertificate(scratch) || selfHostedTLSMode(scratch) == "selfsigned" || anyTLSValue) {
    if (auto st = validateSelfHostedTLS(scratch); !st) return fail(st.error());
  }
  return r;
}

// Leaves the record's id, links and TLS settings alone, so an edit can apply it to an existing
// server. A passphrase that was not sent is stored as empty text, hence the need to merge first.
void copySelfHostedAccess(const SelfHostedServerRequest& r, SelfHostedServer& s) {
  s.name = r.name;
  s.host = r.host;
  s.sshUser = r.sshUser;
  s.sshPassword = r.sshPassword;
  s.sshAuthMethod = r.sshAuthMethod;
  s.sshPrivateKey = r.sshPrivateKey;
  s.sshKeyPassphrase = selfHostedPassphrase(r);
  s.sshPort = r.sshPort;
  s.xrayPort = r.xrayPort;
  s.country = r.country;
  s.sni = r.sni;
}

// Overwrites every TLS setting the request carries, empty ones included, but not tlsFingerprint,
// which the request does not have.
void copySelfHostedTLS(const SelfHostedServerRequest& r, SelfHostedServer& s) {
  s.tlsMode = r.tlsMode;
  s.tlsEmail = r.tlsEmail;
  s.tlsSource = r.tlsSource;
  s.tlsCertPem = r.tlsCertPem;
  s.tlsKeyPem = r.tlsKeyPem;
  s.tlsCertFileName = r.tlsCertFileName;
  s.tlsKeyFileName = r.tlsKeyFileName;
  s.tlsName = r.tlsName;
  s.tlsCertFile = r.tlsCertFile;
  s.tlsKeyFile = r.tlsKeyFile;
}

SelfHostedServer selfHostedTLSScratch(const SelfHostedServerRequest& r) {
  SelfHostedServer s;
  s.host = r.host;
  s.sshPort = r.sshPort;
  s.xrayPort = r.xrayPort;
  copySelfHostedTLS(r, s);
  return s;
}

// The request's id is not taken over; the record keeps its default one.
SelfHostedServer newSelfHostedServer(const SelfHostedServerRequest& r) {
  SelfHostedServer s;
  copySelfHostedAccess(r, s);
  copySelfHostedTLS(r, s);
  return s;
}

}  // namespace korb
