// Import sources. A URL is fetched with libcurl's multi interface so that the reader pulls
// bytes at its own pace: a transfer step runs only when the buffered bytes are used up, and
// each wait polls the cancel test, so CANCEL IMPORT ends a stalled download at once. Only
// http and https are spoken, a redirect keeps the source's own scheme, the connection must be
// made within 10 s and a transfer that receives no byte for 60 s fails.
#include "bulk/import_source.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "fsutil/fsutil.h"

namespace vorn::bulk {
namespace {

constexpr size_t kSourceBuffer = size_t(1) << 20;

Error sourceError(std::string_view what) { return Errorf("sql: import source: {}", what); }

// A 1 MiB read buffer over another source.
class bufferedSource final : public osmpbf::Source {
 public:
  explicit bufferedSource(std::unique_ptr<osmpbf::Source> in)
      : in_(std::move(in)), buf_(std::make_unique_for_overwrite<char[]>(kSourceBuffer)) {}
  vorn::Result<size_t> Read(char* dst, size_t n) override {
    if (pos_ == end_) {
      if (n >= kSourceBuffer) return in_->Read(dst, n);
      ASSIGN_OR_RETURN(size_t got, in_->Read(buf_.get(), kSourceBuffer));
      pos_ = 0;
      end_ = got;
      if (got == 0) return size_t(0);
    }
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(dst, buf_.get() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::unique_ptr<osmpbf::Source> in_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
};

class fileSource final : public osmpbf::Source {
 public:
  fileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fileSource() override { (void)fsutil::CloseFile(fd_, path_); }
  vorn::Result<size_t> Read(char* dst, size_t n) override { return fsutil::ReadSome(fd_, dst, n, path_); }

 private:
  int fd_;
  std::string path_;
};

vorn::Result<importSource> openFile(const std::string& path, const guardedPaths& guard) {
  auto fd = fsutil::OpenFile(path, O_RDONLY);
  if (!fd.has_value()) return Wrapf(fd.error(), "sql: import source: {}", fd.error().message());
  auto src = std::make_unique<fileSource>(*fd, path);
  // The file actually opened, whatever links led to it, must lie outside the data root.
  RETURN_IF_ERROR(checkSourceFile(guard, fmt::format("/proc/self/fd/{}", *fd), "IMPORT", path));
  struct stat st{};
  if (::fstat(*fd, &st) != 0) return Error::FromErrno(errno, "stat " + path);
  importSource out;
  out.size = int64_t(st.st_size);
  out.stream = std::make_unique<bufferedSource>(std::move(src));
  return out;
}

void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One GET; the body is pulled by Read.
class httpSource final : public osmpbf::Source {
 public:
  httpSource(std::string url, std::function<bool()> canceled) : url_(std::move(url)), canceled_(std::move(canceled)) {}
  ~httpSource() override {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  Error start(const fetchLimits& limits) {
    curlInit();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return sourceError("cannot start an HTTP client");
    const char* scheme = url_.starts_with("https://") ? "https" : "http";
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, scheme);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &httpSource::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &httpSource::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &httpSource::onProgress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_multi_add_handle(multi_, easy_);
    // Run until the body begins or the transfer ends, so that the status is known.
    while (buf_.empty() && !done_) RETURN_IF_ERROR(step());
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (done_ && result_ != CURLE_OK && code == 0) return transferError();
    if (code != 200) {
      std::string line = status_.empty() ? std::to_string(code) : status_;
      return Errorf("sql: import source: {} answered {}", url_, line);
    }
    curl_off_t len = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    size_ = len > 0 ? int64_t(len) : 0;
    return {};
  }
  int64_t size() const { return size_; }

  vorn::Result<size_t> Read(char* dst, size_t n) override {
    while (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (done_) {
        if (result_ != CURLE_OK) return transferError();
        return size_t(0);
      }
      RETURN_IF_ERROR(step());
    }
    size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(dst, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  // One transfer step, waiting up to a second for the socket when nothing arrived.
  Error step() {
    if (canceled_ && canceled_()) return sourceError("transfer canceled");
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return sourceError(curl_multi_strerror(mc));
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) result_ = m->data.result;
      }
      done_ = true;
      return {};
    }
    if (buf_.empty()) {
      mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return sourceError(curl_multi_strerror(mc));
    }
    return {};
  }
  Error transferError() const {
    if (result_ == CURLE_ABORTED_BY_CALLBACK) return sourceError("transfer canceled");
    return sourceError(errbuf_[0] != '\0' ? std::string_view(errbuf_) : std::string_view(curl_easy_strerror(result_)));
  }

  static size_t onBody(char* p, size_t size, size_t n, void* self) {
    static_cast<httpSource*>(self)->buf_.append(p, size * n);
    return size * n;
  }
  // Keeps the status line of the last response: "404 Not Found".
  static size_t onHeader(char* p, size_t size, size_t n, void* self) {
    std::string_view line(p, size * n);
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      static_cast<httpSource*>(self)->status_.assign(rest);
    }
    return size * n;
  }
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<httpSource*>(self);
    return s->canceled_ && s->canceled_() ? 1 : 0;
  }

  std::string url_;
  std::function<bool()> canceled_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string buf_;
  size_t pos_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string status_;
  int64_t size_ = 0;
};

}  // namespace

bool isURLSource(std::string_view src) { return src.starts_with("http://") || src.starts_with("https://"); }

vorn::Result<importSource> openImportSource(const std::string& src, const guardedPaths& guard,
                                            const std::function<bool()>& canceled, const fetchLimits& limits) {
  if (!isURLSource(src)) return openFile(src, guard);
  auto http = std::make_unique<httpSource>(src, canceled);
  RETURN_IF_ERROR(http->start(limits));
  importSource out;
  out.size = http->size();
  out.stream = std::make_unique<bufferedSource>(std::move(http));
  return out;
}

}  // namespace vorn::bulk
