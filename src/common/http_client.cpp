#include "common/http_client.h"

#include <curl/curl.h>
#include <glib.h>
#include <iconv.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/text.h"

namespace vantorix::http {

namespace {

std::once_flag g_curl_init;

// Idle request handles kept for reuse: a burst of parallel requests leaves at most this
// many behind, with their connections.
constexpr std::size_t kIdleHandles = 64;
// Redirects followed for one request at most (libcurl of this age follows them without end).
constexpr long kMaxRedirects = 30;
// Body bytes the requests of a loop client take in one turn of the loop, together.
constexpr std::size_t kTurnBudget = 256u << 10;
// A collected body keeps its first bytes in one string that grows as they arrive; past that,
// it goes into pieces of a fixed size, so that it never moves while it grows.
constexpr std::size_t kFirstPart = 64u << 10;
constexpr std::size_t kPiece = 256u << 10;
// Pieces a loop client's body worker keeps ready (their memory touched) for the bodies that
// arrive: taking one costs the loop no fresh memory.
constexpr std::size_t kReadyPieces = 16;
// The nice value of that thread.
constexpr int kWorkerNice = 10;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while (pos < content_type.size()) {
    auto semi = content_type.find(';', pos);
    if (semi == std::string_view::npos) semi = content_type.size();
    auto param = trim_ascii(content_type.substr(pos, semi - pos));
    pos = semi + 1;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim_ascii(param.substr(0, eq)), "charset")) continue;
    auto value = trim_ascii(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

bool names_utf8(std::string_view charset) {
  return charset.empty() || iequals(charset, "utf-8") || iequals(charset, "utf8");
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view charset) {
  if (names_utf8(charset)) return text::to_valid_utf8(bytes);
  iconv_t cd = ::iconv_open("UTF-8", std::string(charset).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::to_valid_utf8(bytes);
  std::string out;
  out.reserve(bytes.size());
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::array<char, 4096> buf{};
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), buf.size() - o_left);
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";
      if (errno == EINVAL) break;  // incomplete sequence at the end
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  return out;
}

std::string body_limit_error(std::uint64_t limit) {
  return "response body over the limit of " + text::size_limit_text(limit);
}

std::string bodies_in_flight_error(std::uint64_t limit) {
  return "response bodies in flight over the limit of " + text::size_limit_text(limit);
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  auto v = header("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const auto n = std::stoull(*v, &used);
    if (used != v->size()) return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

std::string Response::text() const& {
  const auto ct = header("Content-Type");
  return decode_text(body, ct ? charset_of(*ct) : std::string());
}

std::string Response::text() && {
  const auto ct = header("Content-Type");
  const std::string charset = ct ? charset_of(*ct) : std::string();
  if (names_utf8(charset) && text::is_valid_utf8(body)) return std::move(body);
  std::string decoded = decode_text(body, charset);
  body = std::string();
  return decoded;
}

// ---------------------------------------------------------------------------------------

// Idle request handles. A libcurl handle keeps the connections it opened, so a request that
// takes a handle back from here reuses them; each handle serves one request, on one
// thread, at a time, and no connection cache is shared between handles.
struct Client::Shared {
  std::mutex mutex;
  std::vector<CURL*> idle;

  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);  // options go, live connections stay
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

Client::Client(ClientOptions options, std::unique_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Result<std::shared_ptr<Client>>::ok(
      std::shared_ptr<Client>(new Client(std::move(options), std::make_unique<Shared>())));
}

namespace {

// A piece of a collected body.
struct Piece {
  std::unique_ptr<char[]> bytes;
  std::size_t used = 0;
};

// A new piece; `touched`: its memory written once, so that filling it later costs no page faults.
Piece new_piece(bool touched) {
  Piece p{std::unique_ptr<char[]>(new char[kPiece]), 0};
  if (touched) std::memset(p.bytes.get(), 0, kPiece);
  return p;
}

// Where the transfers of a loop client take the pieces of their bodies from.
class PieceSource {
 public:
  virtual ~PieceSource() = default;
  // Whether `count` pieces can be taken now; when not, the source wakes the loop once they can.
  virtual bool has_ready(std::size_t count) = 0;
  virtual Piece take() = 0;
};

// Lays the pieces after the first part in `body`, each one handed to `spent` once copied.
void join_pieces(std::string& body, std::vector<Piece>& pieces, const std::function<void(Piece)>& spent) {
  std::size_t size = body.size();
  for (const Piece& p : pieces) size += p.used;
  body.reserve(size);
  for (Piece& p : pieces) {
    body.append(p.bytes.get(), p.used);
    spent(std::move(p));
  }
  pieces.clear();
}

struct Transfer {
  const Request* request = nullptr;
  Response response;  // its body holds the first part of a collected body
  std::vector<Piece> pieces;  // the rest of it
  bool response_announced = false;
  bool aborted = false;
  bool too_large = false;
  bool over_budget = false;  // of the bodies in flight
  Budget::Share body_share;
  std::uint64_t received = 0;
  bool follows_redirects = false;
  CURL* easy = nullptr;
  // Body bytes the transfers of a loop client may still take in the loop's current turn
  // (shared by them); a transfer that finds none left pauses until the next turn.
  std::size_t* turn_budget = nullptr;
  bool paused = false;
  // A loop client's pieces; a transfer that finds too few ready pauses until the source has
  // more (`starved`). None: pieces are made as needed.
  PieceSource* piece_source = nullptr;
  bool starved = false;

  void announce() {
    if (response_announced) return;
    response_announced = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (request->on_response) request->on_response(response);
  }

  // Pieces that `n` more bytes of body need.
  std::size_t pieces_needed(std::size_t n) const {
    std::size_t room = 0;
    if (!pieces.empty()) room = kPiece - pieces.back().used;
    else if (response.body.size() < kFirstPart) room = kFirstPart - response.body.size();
    return n <= room ? 0 : (n - room + kPiece - 1) / kPiece;
  }

  void collect(const char* data, std::size_t n) {
    if (pieces.empty() && response.body.size() < kFirstPart) {
      const std::size_t first = std::min(n, kFirstPart - response.body.size());
      response.body.append(data, first);
      data += first;
      n -= first;
    }
    while (n > 0) {
      if (pieces.empty() || pieces.back().used == kPiece)
        pieces.push_back(piece_source ? piece_source->take() : new_piece(false));
      Piece& p = pieces.back();
      const std::size_t part = std::min(n, kPiece - p.used);
      std::memcpy(p.bytes.get() + p.used, data, part);
      p.used += part;
      data += part;
      n -= part;
    }
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  line = trim_ascii(line);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new response (after 1xx or a redirect)
  } else if (line.empty()) {
    // End of a header block: announce the final response (not a 1xx, not a followed redirect).
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = status >= 300 && status < 400 && t->response.header("Location") &&
                          t->follows_redirects;
    if (status >= 200 && !redirect) {
      t->announce();
      // An announced length over the limit ends the transfer before its body. Room for the
      // body grows with what arrives, never on the word of the announced length alone.
      const auto announced = t->response.content_length();
      if (t->request->max_body && announced && *announced > *t->request->max_body) {
        t->too_large = true;
        return 0;
      }
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                     std::string(trim_ascii(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->turn_budget) {
    if (*t->turn_budget == 0 || (n > *t->turn_budget && *t->turn_budget < kTurnBudget)) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the chunk and hands it over again
    }
    if (!t->request->on_data && t->piece_source) {
      const std::size_t needed = t->pieces_needed(n);
      if (needed > 0 && !t->piece_source->has_ready(needed)) {
        t->paused = true;
        t->starved = true;
        return CURL_WRITEFUNC_PAUSE;
      }
    }
    *t->turn_budget -= std::min(*t->turn_budget, n);
  }
  t->announce();
  t->received += n;
  if (t->request->max_body && t->received > *t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->request->on_data) {
    if (!t->request->on_data(std::string_view(data, n))) {
      t->aborted = true;
      return 0;  // makes curl fail with a write error
    }
    return n;
  }
  if (!t->body_share.add(n)) {
    t->over_budget = true;
    return 0;
  }
  t->collect(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->keep_going()) return 0;
  t->aborted = true;
  return 1;  // makes curl fail with "aborted by callback"
}

// A handle taken from the client's idle handles for one request, given back afterwards.
template <typename Pool>
struct EasyHandle {
  explicit EasyHandle(Pool& p) : pool(p), h(p.take()) {}
  ~EasyHandle() {
    if (headers) curl_slist_free_all(headers);
    if (h) {
      // Nothing of this request may outlive it inside the handle.
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      pool.give_back(h);
    }
  }
  Pool& pool;
  CURL* h;
  curl_slist* headers = nullptr;
};

}  // namespace

namespace {

// Sets a handle up for one request as `Client::send` makes it; answers an error text when
// the request cannot be made as asked. The header list it makes goes to `headers`.
std::optional<std::string> configure(CURL* h, const ClientOptions& options, const Request& request, Transfer& t,
                                     char* error_buffer, curl_slist*& headers) {
  t.request = &request;
  t.easy = h;
  t.follows_redirects = options.follow_redirects;
  if (request.body_budget) t.body_share = request.body_budget->share();

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (!options.use_environment_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  if (options.follow_redirects && !options.redirect_protocols.empty() &&
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.redirect_protocols.c_str()) != CURLE_OK) {
    // Never follow redirects without the limit that was asked for.
    return "unsupported redirect protocols: " + options.redirect_protocols;
  }
  const auto timeout = request.timeout.count() > 0 ? request.timeout : options.timeout;
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  const auto connect = request.connect_timeout.count() > 0 ? request.connect_timeout : options.connect_timeout;
  if (connect.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  if (request.low_speed) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->period.count()));
  }

  // Method and body. curl would add a form Content-Type to a bodiless POST and an
  // "Expect: 100-continue" to large bodies; neither belongs to our requests.
  const std::string& m = request.method;
  bool has_content_type = false;
  for (const auto& [k, v] : request.headers)
    if (iequals(k, "Content-Type")) has_content_type = true;
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body || m == "POST" || m == "PUT" || m == "PATCH") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
  } else if (m != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  for (const auto& [k, v] : request.headers) {
    // "Name;" sends a header with an empty value ("Name:" would remove it).
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (request.keep_going) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  return std::nullopt;
}

// What a finished transfer answers.
Result<Response> outcome(CURLcode rc, Transfer& t, const char* error_buffer) {
  using R = Result<Response>;
  if (rc != CURLE_OK) {
    if (t.too_large) return R::err(body_limit_error(*t.request->max_body));
    if (t.over_budget) return R::err(bodies_in_flight_error(t.request->body_budget->limit()));
    if (t.aborted) return R::err("aborted by the receiver");
    return R::err(error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc)));
  }
  t.announce();
  return R::ok(std::move(t.response));
}

}  // namespace

Result<Response> Client::send(const Request& request) const {
  EasyHandle<Shared> easy(*shared_);
  if (!easy.h) return Result<Response>::err("cannot create a request handle");
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer t;
  if (auto refused = configure(easy.h, options_, request, t, error_buffer, easy.headers))
    return Result<Response>::err(*refused);
  auto result = outcome(curl_easy_perform(easy.h), t, error_buffer);
  if (result) join_pieces(result.value().body, t.pieces, [](Piece) {});
  return result;
}

// ---------------------------------------------------------------------------------------

namespace {

// The loop client's source in the main context. The sockets libcurl names are watched by an
// epoll set of its own, so that the loop watches one descriptor however many requests are
// open; the source also becomes ready at the time libcurl asks to be called back, and at once
// when answers or paused transfers wait.
struct MultiSource {
  GSource base;
  LoopClient::Impl* impl;
};

// Below the window's input (G_PRIORITY_DEFAULT) and redraw (G_PRIORITY_HIGH_IDLE + 20), and
// with a bounded amount of body taken in each turn: a peer that sends without end, or many
// of them, never keeps the window from answering and painting.
constexpr int kSourcePriority = G_PRIORITY_HIGH_IDLE + 30;

// Calls a request's `done`; what it throws must not unwind through the loop.
void answer(const LoopClient::Done& done, Result<Response> result) {
  try {
    done(std::move(result));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "request answer failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "request answer failed\n");
  }
}

// A loop client's thread for what collected bodies cost in memory: it keeps pieces ready with
// their memory touched, joins the pieces of finished bodies into one string and frees those
// of bodies given up, so that no turn of the loop moves a large body or touches much fresh
// memory. It writes to `wake_fd` (an eventfd the loop watches) when joined bodies wait, and
// when pieces are ready again after the loop found too few. The thread starts with the first
// piece asked for and ends with the worker.
class BodyWorker : public PieceSource {
 public:
  struct Joined {
    LoopClient::Id id;
    std::string body;
  };

  explicit BodyWorker(int wake_fd) : wake_fd_(wake_fd) {}
  ~BodyWorker() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool has_ready(std::size_t count) override {
    if (!runs()) return true;  // pieces are made as they are taken
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_.size() >= count) return true;
    wanted_ = true;
    return false;
  }
  Piece take() override {
    Piece p;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ready_.empty()) {
        p = std::move(ready_.back());
        ready_.pop_back();
      }
    }
    changed_.notify_all();
    return p.bytes ? std::move(p) : new_piece(false);
  }

  // Whether its thread runs: started here when it does not yet. Without one (none could be
  // started) pieces are made as they are taken and bodies joined by the caller.
  bool runs() {
    if (thread_.joinable() || no_thread_) return thread_.joinable();
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      no_thread_ = true;
    }
    return thread_.joinable();
  }

  // The body of request `id`: `first` followed by `pieces`, answered through `joined`.
  void join(LoopClient::Id id, std::string first, std::vector<Piece> pieces) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      joins_.push_back({id, std::move(first), std::move(pieces)});
    }
    changed_.notify_all();
  }
  // Frees the pieces of a body given up (here, when no thread runs).
  void discard(std::vector<Piece> pieces) {
    if (pieces.empty() || !thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Piece& p : pieces) discarded_.push_back(std::move(p));
    }
    changed_.notify_all();
  }
  std::vector<Joined> joined() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(joined_, {});
  }

 private:
  struct Join {
    LoopClient::Id id;
    std::string first;
    std::vector<Piece> pieces;
  };

  void run() {
    // Below the window and the page: on a busy machine bodies come in as fast as this thread
    // gets room ready for them, not at the cost of answering the page.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] {
        return stop_ || !joins_.empty() || !discarded_.empty() || ready_.size() < kReadyPieces;
      });
      if (stop_) return;
      bool wake = false;
      if (!joins_.empty() && !(wanted_ && ready_.empty())) {
        Join job = std::move(joins_.front());
        joins_.pop_front();
        lock.unlock();
        std::vector<Piece> spent;
        join_pieces(job.first, job.pieces, [&](Piece p) { spent.push_back(std::move(p)); });
        lock.lock();
        keep(spent);
        joined_.push_back({job.id, std::move(job.first)});
        wake = true;
        lock.unlock();
      } else if (!discarded_.empty()) {
        std::vector<Piece> spent(std::make_move_iterator(discarded_.begin()), std::make_move_iterator(discarded_.end()));
        discarded_.clear();
        keep(spent);
        lock.unlock();
        spent.clear();  // freed outside the lock
      } else {
        lock.unlock();
        Piece fresh = new_piece(true);
        lock.lock();
        ready_.push_back(std::move(fresh));
        lock.unlock();
      }
      lock.lock();
      if (wanted_ && !ready_.empty()) {
        wanted_ = false;
        wake = true;
      }
      if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
      }
    }
  }

  // Keeps spent pieces as ready ones while fewer than kReadyPieces are; the rest stay in
  // `spent` to be freed. Called with the lock held.
  void keep(std::vector<Piece>& spent) {
    while (!spent.empty() && ready_.size() < kReadyPieces) {
      spent.back().used = 0;
      ready_.push_back(std::move(spent.back()));
      spent.pop_back();
    }
  }

  const int wake_fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool wanted_ = false;  // the loop found too few pieces ready
  std::vector<Piece> ready_;
  std::deque<Join> joins_;
  std::vector<Piece> discarded_;
  std::vector<Joined> joined_;
  std::thread thread_;
  bool no_thread_ = false;
};

}  // namespace

struct LoopClient::Impl {
  ClientOptions options;
  CURLM* multi = nullptr;
  GSource* source = nullptr;
  int epoll = -1;
  std::unordered_map<curl_socket_t, CURL*> sockets;  // in the epoll set, with the request that named it last
  gint64 curl_due = -1;                       // when libcurl wants to be called back; -1: never
  bool turn_soon = false;                     // answers or paused transfers wait
  std::size_t budget = kTurnBudget;           // of the current turn
  std::vector<CURL*> idle;                    // handles of finished requests, for the next ones
  int wake = -1;                              // the body worker's eventfd, in the epoll set
  std::unique_ptr<BodyWorker> worker;
  // Addresses whose last request ended at a body bound (its body over its limit, or over the
  // bodies' budget), newest first, at most kIdleHandles. Such a request leaves its connection
  // closed, so the next ones to that address go on connections of their own: set off again
  // and again, they would otherwise each take the kept connection another request just left
  // and close it, and that request's next call would wait for a new connection, which a busy
  // peer takes its time to accept.
  std::deque<std::string> bound_failures;

  // One request on its way.
  struct Running {
    LoopClient::Id id = 0;
    Request request;
    Done done;
    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    CURL* easy = nullptr;
  };
  std::map<CURL*, std::unique_ptr<Running>> running;
  LoopClient::Id last_id = 0;

  // A finished request whose body the worker is joining; its share of the body budget is
  // held until it is answered.
  struct Joining {
    Done done;
    Response response;
    Budget::Share body_share;
  };
  std::map<LoopClient::Id, Joining> joining;

  ~Impl() {
    worker.reset();
    for (auto& [easy, r] : running) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      if (r->headers) curl_slist_free_all(r->headers);
    }
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (multi) curl_multi_cleanup(multi);
    if (source) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
  }

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    const bool known = self->sockets.count(s) > 0;
    if (what == CURL_POLL_REMOVE) {
      if (known) {
        ::epoll_ctl(self->epoll, EPOLL_CTL_DEL, s, nullptr);
        self->sockets.erase(s);
      }
      return 0;
    }
    epoll_event event{};
    event.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    event.data.fd = s;
    // A socket closed without a word leaves the set by itself; its number may come back.
    int rc = ::epoll_ctl(self->epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &event);
    if (rc != 0 && errno == (known ? ENOENT : EEXIST))
      rc = ::epoll_ctl(self->epoll, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &event);
    if (rc == 0) self->sockets[s] = easy;
    else self->sockets.erase(s);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->curl_due = timeout_ms < 0 ? -1 : g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
    self->schedule();
    return 0;
  }

  // Whether socket `s` serves a request that has received no more than a small body so far
  // (or none that is still running: such events are quick to take).
  bool young(curl_socket_t s) const {
    const auto owner = sockets.find(s);
    if (owner == sockets.end()) return true;
    const auto r = running.find(owner->second);
    return r == running.end() || r->second->transfer.received <= kFirstPart;
  }

  // Paused transfers that may go on in the next turn (not those waiting for pieces).
  bool any_paused() const {
    for (const auto& [easy, r] : running)
      if (r->transfer.paused && !r->transfer.starved) return true;
    return false;
  }

  // What the body worker has done: joined bodies are answered, and transfers that waited
  // for pieces try again.
  void take_worker_news() {
    std::uint64_t count = 0;
    if (::read(wake, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return;  // none
    for (auto& [easy, r] : running) r->transfer.starved = false;
    for (auto& j : worker->joined()) {
      auto it = joining.find(j.id);
      if (it == joining.end()) continue;  // cancelled meanwhile
      Joining done = std::move(it->second);
      joining.erase(it);
      done.response.body = std::move(j.body);
      done.body_share.release();
      finished.emplace_back(std::move(done.done), Result<Response>::ok(std::move(done.response)));
    }
  }

  // libcurl's time, or at once when answers or paused transfers wait.
  void schedule() { g_source_set_ready_time(source, turn_soon ? 0 : curl_due); }

  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    Impl* self = reinterpret_cast<MultiSource*>(source)->impl;
    self->turn_soon = false;
    self->budget = kTurnBudget;
    self->take_worker_news();
    // The epoll set reports a socket as long as it is ready: what this turn leaves waits.
    std::array<epoll_event, 64> events;
    const int n = ::epoll_wait(self->epoll, events.data(), static_cast<int>(events.size()), 0);
    auto act_on = [self](const epoll_event& event) {
      int flags = 0;
      if (event.events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
      if (event.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (event.events & EPOLLERR) flags |= CURL_CSELECT_ERR;
      self->act(event.data.fd, flags);
    };
    // Requests that have not yet received more than a small body go first, so that a quick
    // answer never waits behind large bodies for more than the turn under way.
    std::vector<epoll_event> later;
    for (int i = 0; i < n; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      if (event.data.fd == self->wake) continue;  // taken above
      if (self->young(event.data.fd)) act_on(event);
      else later.push_back(event);
    }
    // Then transfers paused in an earlier turn (libcurl may hand them their kept chunk at
    // once). One that fails on its kept chunk is left to the caller by libcurl: it ends here.
    std::vector<std::pair<CURL*, CURLcode>> failed;
    for (auto& [easy, r] : self->running) {
      if (self->budget == 0) break;
      if (!r->transfer.paused || r->transfer.starved) continue;
      r->transfer.paused = false;
      if (const CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT); rc != CURLE_OK) failed.emplace_back(easy, rc);
    }
    for (const auto& [easy, rc] : failed) self->finish(easy, rc);
    for (std::size_t i = 0; i < later.size() && self->budget > 0; ++i) act_on(later[i]);
    if (self->curl_due >= 0 && self->curl_due <= g_get_monotonic_time()) {
      self->curl_due = -1;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    }
    self->turn_soon = self->any_paused();
    self->schedule();
    self->answer_finished();
    return G_SOURCE_CONTINUE;
  }

  // libcurl keeps at most CURLMOPT_MAXCONNECTS connections once a request is done with its
  // own, counting those still in use, and closes the oldest idle one beyond that: a fixed
  // bound would close the connection of every quick request while many slow ones are open,
  // and the next quick one would wait for a new connection. So the bound follows the
  // requests running: when one of them ends while the others hold their connections, at
  // most kIdleHandles idle ones stay. Set before every call into libcurl.
  void fit_connection_cache() {
    const std::size_t others = running.empty() ? 0 : running.size() - 1;
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kIdleHandles + others));
  }

  // Hands libcurl what happened on socket `s` (or that its time came), and takes the
  // outcomes of the requests that ended.
  void act(curl_socket_t s, int flags) {
    int still = 0;
    fit_connection_cache();
    curl_multi_socket_action(multi, s, flags, &still);
    collect_finished();
  }

  bool failed_at_bound(const std::string& url) const {
    return std::find(bound_failures.begin(), bound_failures.end(), url) != bound_failures.end();
  }

  // Notes how a request to `url` ended: at a body bound or not.
  void note_ending(const std::string& url, bool at_bound) {
    const auto known = std::find(bound_failures.begin(), bound_failures.end(), url);
    if (known != bound_failures.end()) bound_failures.erase(known);
    if (!at_bound) return;
    bound_failures.push_front(url);
    if (bound_failures.size() > kIdleHandles) bound_failures.pop_back();
  }

  // Keeps a request's handle for a later one; nothing of the request stays in it.
  void recycle(Running& r) {
    curl_easy_setopt(r.easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(r.easy, CURLOPT_ERRORBUFFER, nullptr);
    if (r.headers) curl_slist_free_all(r.headers);
    r.headers = nullptr;
    if (idle.size() < kIdleHandles) idle.push_back(r.easy);
    else curl_easy_cleanup(r.easy);
    r.easy = nullptr;
  }

  // Takes the outcomes of the finished requests, to be answered by `answer_finished`.
  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
  }

  // Takes the outcome of a request that ended with `rc`.
  void finish(CURL* easy, CURLcode rc) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    std::unique_ptr<Running> r = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi, easy);
    auto result = outcome(rc, r->transfer, r->error_buffer);
    note_ending(r->request.url, !result && (r->transfer.too_large || r->transfer.over_budget));
    if (result && !r->transfer.pieces.empty() && !worker->runs()) {
      join_pieces(result.value().body, r->transfer.pieces, [](Piece) {});
      finished.emplace_back(std::move(r->done), std::move(result));
    } else if (result && !r->transfer.pieces.empty()) {
      // A body past its first part is joined by the worker, and answered once it is.
      Joining& j = joining[r->id];
      j.done = std::move(r->done);
      j.body_share = std::move(r->transfer.body_share);
      std::string first = std::move(result.value().body);
      j.response = std::move(result.value());
      worker->join(r->id, std::move(first), std::move(r->transfer.pieces));
    } else {
      worker->discard(std::move(r->transfer.pieces));
      finished.emplace_back(std::move(r->done), std::move(result));
    }
    recycle(*r);
  }

  // A `done` may start new requests.
  void answer_finished() {
    std::vector<std::pair<Done, Result<Response>>> answers;
    answers.swap(finished);
    for (auto& [done, result] : answers) answer(done, std::move(result));
  }

  std::vector<std::pair<Done, Result<Response>>> finished;
};

LoopClient::LoopClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopClient::~LoopClient() = default;

Result<std::unique_ptr<LoopClient>> LoopClient::create(ClientOptions options, GMainContext* context) {
  using R = Result<std::unique_ptr<LoopClient>>;
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->multi = curl_multi_init();
  if (!impl->multi) return R::err("cannot create a request handle");
  impl->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->epoll < 0) return R::err("cannot create a request handle");
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = impl->wake;
  if (impl->wake < 0 || ::epoll_ctl(impl->epoll, EPOLL_CTL_ADD, impl->wake, &wake_event) != 0)
    return R::err("cannot create a request handle");
  impl->worker = std::make_unique<BodyWorker>(impl->wake);
  static GSourceFuncs funcs = {nullptr, nullptr, &Impl::dispatch, nullptr, nullptr, nullptr};
  impl->source = g_source_new(&funcs, sizeof(MultiSource));
  reinterpret_cast<MultiSource*>(impl->source)->impl = impl.get();
  g_source_set_name(impl->source, "vantorix http");
  g_source_set_priority(impl->source, kSourcePriority);
  g_source_add_unix_fd(impl->source, impl->epoll, G_IO_IN);
  g_source_attach(impl->source, context);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  // Connections kept open for reuse once their requests ended: as many as the idle handles.
  impl->fit_connection_cache();
  return R::ok(std::unique_ptr<LoopClient>(new LoopClient(std::move(impl))));
}

LoopClient::Id LoopClient::start(Request request, Done done) {
  // A request that cannot start answers from the loop too, never inside this call.
  auto fail_later = [this](Done d, std::string text) {
    auto* failure = new std::pair<Done, std::string>(std::move(d), std::move(text));
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, kSourcePriority);
    g_source_set_callback(
        idle,
        [](gpointer p) {
          auto* a = static_cast<std::pair<Done, std::string>*>(p);
          answer(a->first, Result<Response>::err(a->second));
          return G_SOURCE_REMOVE;
        },
        failure, [](gpointer p) { delete static_cast<std::pair<Done, std::string>*>(p); });
    g_source_attach(idle, g_source_get_context(impl_->source));
    g_source_unref(idle);
  };
  CURL* h = nullptr;
  if (!impl_->idle.empty()) {
    h = impl_->idle.back();
    impl_->idle.pop_back();
    curl_easy_reset(h);  // options go, live connections stay
  } else {
    h = curl_easy_init();
  }
  const Id id = ++impl_->last_id;
  if (!h) {
    fail_later(std::move(done), "cannot create a request handle");
    return id;
  }
  auto r = std::make_unique<Impl::Running>();
  r->id = id;
  r->request = std::move(request);
  r->done = std::move(done);
  r->easy = h;
  if (auto refused = configure(h, impl_->options, r->request, r->transfer, r->error_buffer, r->headers)) {
    impl_->recycle(*r);
    fail_later(std::move(r->done), *refused);
    return id;
  }
  if (impl_->failed_at_bound(r->request.url)) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  r->transfer.turn_budget = &impl_->budget;
  r->transfer.piece_source = impl_->worker.get();
  if (curl_multi_add_handle(impl_->multi, h) != CURLM_OK) {
    impl_->recycle(*r);
    fail_later(std::move(r->done), "cannot start the request");
    return id;
  }
  impl_->running.emplace(h, std::move(r));
  // The request leaves now rather than on the loop's next turn; what finishes at once is
  // answered from the loop.
  impl_->act(CURL_SOCKET_TIMEOUT, 0);
  if (!impl_->finished.empty() || impl_->any_paused()) {
    impl_->turn_soon = true;
    impl_->schedule();
  }
  return id;
}

void LoopClient::cancel(Id id) {
  for (auto it = impl_->running.begin(); it != impl_->running.end(); ++it) {
    if (it->second->id != id) continue;
    std::unique_ptr<Impl::Running> r = std::move(it->second);
    impl_->running.erase(it);
    // Removed before its end, the transfer's connection is closed rather than kept.
    curl_multi_remove_handle(impl_->multi, r->easy);
    impl_->worker->discard(std::move(r->transfer.pieces));
    impl_->recycle(*r);
    return;
  }
  impl_->joining.erase(id);
}

std::size_t LoopClient::running() const { return impl_->running.size() + impl_->joining.size(); }

}  // namespace vantorix::http
