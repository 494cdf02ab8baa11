/*
 * Answers HTTPS requests from a table in memory: one catch-all handler looks the path up and picks
 * the form of the answer. The handler copies the entry under the mutex that the put methods also
 * take, so a change shows from the next request and leaves an answer under way as it was. The
 * stopping flag is atomic because body providers read it without that mutex.
 */
#include "support/mirror_server.h"

#include <thread>

#include "base/sha256.h"

namespace korb::testing {

MirrorServer::MirrorServer() {
  http_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    File f;
    {
      std::lock_guard lk(mu_);
      // Counted before the lookup, so a path that answers 404 has hits too.
      ++hits_[req.path];
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      f = it->second;
    }
    // The order decides when several fields are set: a redirect wins over a declared length, and
    // that over streaming.
    if (!f.location.empty()) {
      res.status = 302;
      res.set_header("Location", f.location);
      return;
    }
    if (f.declared >= 0) {
      res.set_content_provider(static_cast<size_t>(f.declared), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 (void)offset;
                                 // length is what is still to be sent, so a declared 150000 goes
                                 // out as 65536, 65536 and 18928 bytes.
                                 std::string zeros(std::min<size_t>(length, 64 * 1024), '\0');
                                 return !stopping_ && sink.write(zeros.data(), zeros.size());
                               });
      return;
    }
    if (!f.streamed) {
      res.set_content(f.body, "application/octet-stream");
      return;
    }
    // The provider runs after this handler has returned, so the body needs an owner that lives on
    // in the lambda.
    auto body = std::make_shared<std::string>(std::move(f.body));
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, body, f](size_t offset, httplib::DataSink& sink) {
                                       if (stopping_) return false;
                                       if (f.interval.count() > 0) std::this_thread::sleep_for(f.interval);
                                       if (offset >= body->size()) {
                                         sink.done();
                                         return true;
                                       }
                                       // A body of 10 bytes with chunk 4 goes out as 4, 4 and 2;
                                       // the call at offset 10 then ends the answer.
                                       size_t n = std::min(f.chunk, body->size() - offset);
                                       return sink.write(body->data() + offset, n);
                                     });
  });
  http_.start();
}

MirrorServer::~MirrorServer() {
  // Set before the stop, which joins the server's thread: a slow or huge body under way gives up
  // at its next piece.
  stopping_ = true;
  http_.stop();
}

void MirrorServer::put(const std::string& path, std::string body) {
  std::lock_guard lk(mu_);
  files_[path] = File{std::move(body)};
}

void MirrorServer::putWithDigest(const std::string& path, std::string body) {
  Sha256 h;
  h.update(body);
  // For "/a/b.gz" the line names "b.gz"; without a slash, npos + 1 wraps to 0 and the whole path
  // is used.
  std::string line = h.hexDigest() + "  " + path.substr(path.rfind('/') + 1) + "\n";
  // The digest goes in first, so whoever gets the new body finds its digest already there.
  put(path + ".sha256sum", std::move(line));
  put(path, std::move(body));
}

void MirrorServer::putStreamed(const std::string& path, std::string body, size_t chunk,
                               std::chrono::milliseconds interval) {
  std::lock_guard lk(mu_);
  File f{std::move(body)};
  f.streamed = true;
  f.chunk = chunk;
  f.interval = interval;
  files_[path] = std::move(f);
}

void MirrorServer::putRedirect(const std::string& path, std::string location) {
  std::lock_guard lk(mu_);
  File f;
  f.location = std::move(location);
  files_[path] = std::move(f);
}

void MirrorServer::putDeclared(const std::string& path, int64_t length) {
  std::lock_guard lk(mu_);
  File f;
  f.declared = length;
  files_[path] = std::move(f);
}

void MirrorServer::remove(const std::string& path) {
  std::lock_guard lk(mu_);
  files_.erase(path);
}

int MirrorServer::hits(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace korb::testing
