// Redis backend: one hash per point ("pesk:" + path) and one stream per telemetry series
// ("telem:" + source + ":" + series). Creation and writes run as Lua scripts, so that the type test
// and the write are one atomic step however many processes write.
//
// Credentials: "redis://[<user>:]<password>@host:port[/<db>]", or a password named by the
// parameters "?password_env=<VARIABLE>" or "?password_file=<path>" (and "user=<name>"). Every new
// connection sends AUTH first; a password from the environment or a file is read again for each
// connection (so a changed one is used from the next) and kept only while AUTH is sent. No text
// that this backend makes holds a password: the address is shown masked, and the reasons come from
// the server ("WRONGPASS ...").
//
// The connection is non-blocking: the backend waits for the socket itself (poll), each time until
// the operation's deadline, so that a server or link that answers a byte at a time cannot hold an
// operation beyond it. A connection whose reply did not come in time is closed: the reply may
// still come and would be taken for the next command's.
#include "address.hpp"
#include "backend.hpp"

#include "network/uri.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace juv::pesk::detail {
namespace {

constexpr const char* kCreateScript =
    "if redis.call('EXISTS', KEYS[1]) == 0 then "
    "redis.call('HSET', KEYS[1], 'type', ARGV[1], 'value', ARGV[2], 'timestamp', ARGV[3], 'quality', ARGV[4],"
    " 'flag', ARGV[5], 'source', ARGV[6]) end "
    "return redis.call('HGET', KEYS[1], 'type')";

// 1: written; 0: no such point; a text: the stored type.
constexpr const char* kWriteScript =
    "local t = redis.call('HGET', KEYS[1], 'type') "
    "if not t then return 0 end "
    "if t ~= ARGV[1] then return t end "
    "redis.call('HSET', KEYS[1], 'value', ARGV[2], 'timestamp', ARGV[3], 'quality', ARGV[4], 'flag', ARGV[5],"
    " 'source', ARGV[6]) "
    "return 1";

// 0: left (newer, or of another type); 1: created; 2: overwritten (same type, older time stamp). The
// time stamps are compared as Lua numbers (doubles): nanoseconds within 256 of each other are equal.
constexpr const char* kRestoreScript =
    "local t = redis.call('HGET', KEYS[1], 'type') "
    "if not t then "
    "redis.call('HSET', KEYS[1], 'type', ARGV[1], 'value', ARGV[2], 'timestamp', ARGV[3], 'quality', ARGV[4],"
    " 'flag', ARGV[5], 'source', ARGV[6]) return 1 end "
    "if t ~= ARGV[1] then return 0 end "
    "local stored = tonumber(redis.call('HGET', KEYS[1], 'timestamp')) "
    "if stored and stored >= tonumber(ARGV[3]) then return 0 end "
    "redis.call('HSET', KEYS[1], 'value', ARGV[2], 'timestamp', ARGV[3], 'quality', ARGV[4], 'flag', ARGV[5],"
    " 'source', ARGV[6]) "
    "return 2";

struct ReplyDeleter {
  void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

std::string Text(const redisReply* r) { return r && r->str ? std::string(r->str, r->len) : std::string(); }

std::int64_t Integer(const std::string& text) {
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// The longest password file read.
constexpr std::size_t kMaxPasswordFile = 4096;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; a '%' not followed by two hex digits stands for itself.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Where the password of a connection comes from: the address itself, an environment variable or a
// file. Reads it on demand; what it reads is never part of an error text.
class PasswordSource {
 public:
  std::string user;      // empty: the server's default user
  std::string password;  // given in the address
  std::string variable;  // password_env
  std::string file;      // password_file

  bool Any() const noexcept { return !password.empty() || !variable.empty() || !file.empty(); }

  // The password; throws std::runtime_error with the reason (naming the variable or file) when it
  // cannot be had.
  std::string Read() const {
    if (!variable.empty()) {
      const char* value = std::getenv(variable.c_str());
      if (!value || !*value) {
        throw std::runtime_error("the environment variable '" + MaskedParameterValue(variable) + "' (password_env) is not set");
      }
      return value;
    }
    if (!file.empty()) return ReadFile();
    return password;
  }

 private:
  std::string ReadFile() const {
    auto fail = [&](const std::string& why) -> std::string {
      throw std::runtime_error("the password file '" + MaskedParameterValue(file) + "' (password_file) " + why);
    };
    // Not waited for (a FIFO), not followed beyond its size.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail("is not a regular file");
    }
    char buffer[512];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > kMaxPasswordFile) break;
    }
    ::close(fd);
    if (text.size() > kMaxPasswordFile) return fail("holds more than " + std::to_string(kMaxPasswordFile) + " bytes");
    // One line: its end is not part of the password.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) return fail("is empty");
    return text;
  }
};

class RedisBackend final : public Backend {
 public:
  explicit RedisBackend(const std::string& address) : m_address(Masked(address)) {
    auto bad = [&](const std::string& why) -> void {
      throw std::invalid_argument("pesk database address '" + m_address + "': " + why);
    };
    // The credentials end at the last '@' (a password may hold '/', '?' or '@'); the parameters
    // begin at the first '?' after them.
    const std::string rest = address.substr(8);  // after "redis://"
    const std::size_t at = rest.rfind('@');
    const std::size_t hostStart = at == std::string::npos ? 0 : at + 1;
    const std::size_t query = rest.find('?', hostStart);
    if (at != std::string::npos) {
      const std::string userInfo = rest.substr(0, at);
      const std::size_t colon = userInfo.find(':');
      if (colon != std::string::npos) m_credentials.user = PercentDecoded(userInfo.substr(0, colon));
      m_credentials.password = PercentDecoded(colon == std::string::npos ? userInfo : userInfo.substr(colon + 1));
      if (m_credentials.password.empty()) bad("the password in the address is empty");
    }
    if (query != std::string::npos) ParseParameters(rest.substr(query + 1), bad);
    const int sources = (m_credentials.password.empty() ? 0 : 1) + (m_credentials.variable.empty() ? 0 : 1) +
                        (m_credentials.file.empty() ? 0 : 1);
    if (sources > 1) bad("give the password in one place: in the address, password_env or password_file");
    if (!m_credentials.user.empty() && sources == 0) {
      bad("the user needs a password (in the address, password_env or password_file)");
    }
    if (m_credentials.Any()) {
      try {
        m_credentials.Read();  // a configuration that names a missing password fails at once
      } catch (const std::runtime_error& e) {
        bad(e.what());
      }
    }
    network::uri u;
    try {
      u = network::uri("redis://" + rest.substr(hostStart, query == std::string::npos ? std::string::npos
                                                                                       : query - hostStart));
    } catch (const network::uri_syntax_error&) {
      // Not the parser's text, which would show the address as given.
      bad("not a valid URI");
    }
    if (u.host().empty()) bad("no host");
    m_host = u.host();
    m_port = 6379;
    if (!u.port().empty()) {
      const auto r = std::from_chars(u.port().data(), u.port().data() + u.port().size(), m_port);
      if (r.ec != std::errc() || r.ptr != u.port().data() + u.port().size() || m_port <= 0 || m_port > 65535) {
        bad("the port is not a number from 1 to 65535");
      }
    }
    if (!u.path().empty() && u.path() != "/") {
      const std::string db = u.path().substr(1);
      const auto r = std::from_chars(db.data(), db.data() + db.size(), m_db);
      if (r.ec != std::errc() || r.ptr != db.data() + db.size() || m_db < 0) bad("the path must be a database index");
    }
  }

  ~RedisBackend() override { Disconnect(); }

  // "user=", "password_env=", "password_file=", each at most once, with a value (percent-decoded).
  template <class Bad>
  void ParseParameters(const std::string& text, Bad bad) {
    std::string user;
    std::map<std::string, std::string*> known = {
        {"user", &user}, {"password_env", &m_credentials.variable}, {"password_file", &m_credentials.file}};
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('&', start), text.size());
      const std::string item = text.substr(start, end - start);
      const std::size_t eq = item.find('=');
      const std::string key = item.substr(0, eq);
      const auto it = known.find(key);
      if (it == known.end()) bad("unknown parameter '" + key + "' (known: user, password_env, password_file)");
      if (eq == std::string::npos || eq + 1 == item.size()) bad("the parameter '" + key + "' has no value");
      if (!it->second->empty()) bad("the parameter '" + key + "' is given twice");
      *it->second = PercentDecoded(item.substr(eq + 1));
      start = end + 1;
    }
    if (!user.empty()) {
      if (!m_credentials.user.empty()) bad("the user is given twice (in the address and as user=)");
      m_credentials.user = user;
    }
  }

  bool IsConnected() const noexcept override { return m_context != nullptr; }

  // Every wait ends by the operation's deadline, which Connection makes shorter while failing.
  void SetFailing(bool /*failing*/) override {}
  void Connect() override {
    if (!m_context) Connect("cannot connect");
  }

  bool Exists(const std::string& path) override {
    const std::string key = Key(path);
    Reply r = Command({"EXISTS", key}, "cannot look up point '" + path + "'");
    return r->type == REDIS_REPLY_INTEGER && r->integer > 0;
  }

  PykPeskRecord Read(const std::string& path) override {
    const std::string key = Key(path);
    Reply r = Command({"HMGET", key, "type", "value", "timestamp", "quality", "flag", "source"},
                      "cannot read point '" + path + "'");
    PykPeskRecord record;
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 6 || r->element[0]->type != REDIS_REPLY_STRING) return record;
    record.type = Text(r->element[0]);
    record.value = Text(r->element[1]);
    record.timestamp = Integer(Text(r->element[2]));
    record.quality = static_cast<std::int32_t>(Integer(Text(r->element[3])));
    record.flag = Text(r->element[4]) == "1";
    record.source = Text(r->element[5]);
    return record;
  }

  std::string Create(const std::string& path, const PykPeskRecord& record) override {
    Reply r = Script(kCreateScript, Key(path), record, "cannot create point '" + path + "'");
    return Text(r.get());
  }

  std::string Write(const std::string& path, const PykPeskRecord& record) override {
    Reply r = Script(kWriteScript, Key(path), record, "cannot write point '" + path + "'");
    if (r->type == REDIS_REPLY_INTEGER) return r->integer == 1 ? std::string() : std::string(kMissing);
    return Text(r.get());
  }

  Restored Restore(const std::string& path, const PykPeskRecord& record) override {
    return RestoredBy(Script(kRestoreScript, Key(path), record, "cannot write point '" + path + "' again").get());
  }

  static Restored RestoredBy(const redisReply* r) {
    if (r->type != REDIS_REPLY_INTEGER) return Restored::Left;
    return r->integer == 1 ? Restored::Created : r->integer == 2 ? Restored::Overwritten : Restored::Left;
  }

  // The restores sent together on the connection and their replies read after, so that a few
  // hundred points cost one wait for the server, not one each (on a loaded host each wait is a turn
  // of both processes). A server that lost its scripts (NOSCRIPT) gets those points again one by
  // one with the script itself; another refusal fails the batch, once every reply is read.
  RestoredCounts RestoreAll(const std::unordered_map<std::string, PykPeskRecord>& points) override {
    const std::string what = "cannot write the points this client holds again";
    if (!m_context) Connect(what);
    for (const auto& [path, record] : points) {
      Append(ScriptArgs("EVALSHA", m_digests[kRestoreScript], Key(path), record), what);
    }
    Send(what);
    RestoredCounts counts;
    std::vector<const std::string*> again;
    std::string refusal;
    for (const auto& [path, record] : points) {
      Reply r = NextReply(what);
      if (r->type != REDIS_REPLY_ERROR) {
        counts.Add(RestoredBy(r.get()));
      } else if (const std::string text = Text(r.get()); text.find("NOSCRIPT") != std::string::npos) {
        again.push_back(&path);
      } else if (refusal.empty()) {
        refusal = "point '" + path + "': " + text;
      }
    }
    if (!refusal.empty()) Fail(what, refusal);
    for (const std::string* path : again) counts.Add(Restore(*path, points.at(*path)));
    return counts;
  }

  void DeclareSeries(const std::string& source, const std::string& series, const std::string& description) override {
    Command({"HSET", "telem:" + source, series, description}, "cannot declare series '" + source + "/" + series + "'");
  }

  void AppendSeriesPoint(const std::string& source, const std::string& series, const SeriesRecord& point) override {
    Command({"XADD", SeriesKey(source, series), "MAXLEN", "~", std::to_string(kSeriesRetention), "*", "timestamp",
             std::to_string(point.timestamp), "type", point.type, "value", point.value},
            "cannot append to series '" + source + "/" + series + "'");
  }

  std::vector<SeriesRecord> ReadSeries(const std::string& source, const std::string& series,
                                       std::size_t limit) override {
    Reply r = Command({"XREVRANGE", SeriesKey(source, series), "+", "-", "COUNT", std::to_string(limit)},
                      "cannot read series '" + source + "/" + series + "'");
    std::vector<SeriesRecord> points;
    if (r->type != REDIS_REPLY_ARRAY) return points;
    for (std::size_t i = r->elements; i-- > 0;) {
      const redisReply* entry = r->element[i];
      if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) continue;
      const redisReply* fields = entry->element[1];
      SeriesRecord p;
      for (std::size_t f = 0; f + 1 < fields->elements; f += 2) {
        const std::string name = Text(fields->element[f]);
        const std::string value = Text(fields->element[f + 1]);
        if (name == "timestamp") p.timestamp = Integer(value);
        if (name == "type") p.type = value;
        if (name == "value") p.value = value;
      }
      points.push_back(std::move(p));
    }
    return points;
  }

 private:
  static std::string Key(const std::string& path) { return "pesk:" + path; }
  static std::string SeriesKey(const std::string& source, const std::string& series) {
    return "telem:" + source + ":" + series;
  }

  [[noreturn]] void Fail(const std::string& what, const std::string& reason) const {
    throw PykPeskUnavailable("pesk database '" + m_address + "': " + what + ": " + reason);
  }

  // Waits until the socket is ready for `events` (or has failed: the read or write that follows
  // says how); false when the operation's deadline passed first, or it was abandoned (looked at
  // every kAbandonLook).
  bool WaitUntilReady(short events) const {
    static constexpr std::chrono::milliseconds kAbandonLook{50};
    for (;;) {
      const auto left = GetDeadline().at - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero() || Late()) return false;
      pollfd p{m_context->fd, events, 0};
      const auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kAbandonLook);
      const int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return true;  // the I/O reports it
    }
  }

  void Connect(const std::string& what) {
    if (Late()) Fail(what, LateText());
    redisContext* c = redisConnectNonBlock(m_host.c_str(), m_port);
    if (!c) Fail(what, "out of memory");
    if (c->err) {
      const std::string reason = c->errstr;
      redisFree(c);
      Fail(what, "unreachable: " + reason);
    }
    m_context = c;
    // The connection is made once the socket can be written; the socket's error says whether it was.
    if (!WaitUntilReady(POLLOUT)) TimedOut(what);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      Disconnect();
      Fail(what, std::string("unreachable: ") + std::strerror(error));
    }
    m_connecting = true;  // the commands of the set-up and the hook are not retried on a new connection
    try {
      if (m_credentials.Any()) Authenticate(what);
      if (m_db != 0) Checked(Raw({"SELECT", std::to_string(m_db)}, what), what);
      for (const char* script : kScripts) m_digests[script] = Load(script, what);
      Connected();
    } catch (...) {
      m_connecting = false;
      Disconnect();
      throw;
    }
    m_connecting = false;
  }

  // AUTH [user] password on the new connection. The server's refusal ("WRONGPASS ...", "ERR AUTH
  // <password> called without any password configured ...") names no password of ours.
  void Authenticate(const std::string& what) {
    std::vector<std::string> args{"AUTH"};
    if (!m_credentials.user.empty()) args.push_back(m_credentials.user);
    try {
      args.push_back(m_credentials.Read());
    } catch (const std::runtime_error& e) {
      Fail(what, e.what());
    }
    Reply r = Raw(args, what);
    if (r->type == REDIS_REPLY_ERROR) Fail(what, "the server refuses the credentials: " + Text(r.get()));
  }

  std::string Load(const char* script, const std::string& what) {
    Reply r = Raw({"SCRIPT", "LOAD", script}, what);
    if (r->type != REDIS_REPLY_STRING) Fail(what, "cannot load a script: " + Text(r.get()));
    return Text(r.get());
  }

  void Disconnect() noexcept {
    if (m_context) redisFree(m_context);
    m_context = nullptr;
  }

  // One command on the current connection, sent and its reply read within the operation's deadline;
  // a broken connection, or one whose reply did not come in time, is closed and reported.
  Reply Raw(const std::vector<std::string>& args, const std::string& what) {
    Append(args, what);
    Send(what);
    return NextReply(what);
  }

  // A command put in the connection's output buffer, sent by Send.
  void Append(const std::vector<std::string>& args, const std::string& what) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    if (redisAppendCommandArgv(m_context, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
      Broken(what);
    }
  }

  // The output buffer written whole within the operation's deadline.
  void Send(const std::string& what) {
    for (int done = 0; !done;) {
      if (redisBufferWrite(m_context, &done) != REDIS_OK) Broken(what);
      if (!done && !WaitUntilReady(POLLOUT)) TimedOut(what);
    }
  }

  // The reply to the oldest command sent and not answered yet, within the operation's deadline.
  Reply NextReply(const std::string& what) {
    for (;;) {
      void* reply = nullptr;
      if (redisGetReplyFromReader(m_context, &reply) != REDIS_OK) Broken(what);
      if (reply) return Reply(static_cast<redisReply*>(reply));
      if (!WaitUntilReady(POLLIN)) TimedOut(what);
      if (redisBufferRead(m_context) != REDIS_OK) Broken(what);
    }
  }

  [[noreturn]] void Broken(const std::string& what) {
    const std::string reason = m_context->errstr[0] ? m_context->errstr : "connection lost";
    Disconnect();
    Fail(what, "unreachable: " + reason);
  }

  [[noreturn]] void TimedOut(const std::string& what) {
    Disconnect();
    Fail(what, LateText());
  }

  // A command with one retry on a fresh connection when the connection it had was broken (a server
  // restart), while the deadline allows: every command here is idempotent, so a repeat cannot write
  // twice.
  Reply Command(const std::vector<std::string>& args, const std::string& what) {
    const bool hadConnection = m_context != nullptr && !m_connecting;
    if (!m_context) Connect(what);
    try {
      return Checked(Raw(args, what), what);
    } catch (const PykPeskException&) {
      // A fresh connection failed, the server refused, or the time is up.
      if (!hadConnection || m_context || Late()) throw;
    }
    Connect(what);
    return Checked(Raw(args, what), what);
  }

  Reply Checked(Reply r, const std::string& what) {
    if (r->type == REDIS_REPLY_ERROR) Fail(what, Text(r.get()));
    return r;
  }

  // A script's call on one point: EVALSHA with the script's digest, or EVAL with its text.
  static std::vector<std::string> ScriptArgs(const std::string& verb, const std::string& body, const std::string& key,
                                             const PykPeskRecord& record) {
    return std::vector<std::string>{verb,        body,
                                    "1",         key,
                                    record.type, record.value,
                                    std::to_string(record.timestamp), std::to_string(record.quality),
                                    record.flag ? "1" : "0",          record.source};
  }

  Reply Script(const char* script, const std::string& key, const PykPeskRecord& record, const std::string& what) {
    auto args = [&](const std::string& verb, const std::string& body) { return ScriptArgs(verb, body, key, record); };
    if (!m_context) Connect(what);
    // EVALSHA with the digest of this connection's load; a server that lost its scripts (NOSCRIPT)
    // gets the script itself.
    try {
      return Command(args("EVALSHA", m_digests[script]), what);
    } catch (const PykPeskException& e) {
      if (std::string(e.what()).find("NOSCRIPT") == std::string::npos) throw;
    }
    return Command(args("EVAL", script), what);
  }

  const std::string m_address;  // as shown: credentials masked
  PasswordSource m_credentials;  // whence the password of a new connection
  std::string m_host;
  int m_port = 6379;
  int m_db = 0;
  redisContext* m_context = nullptr;  // null while not connected
  bool m_connecting = false;          // Connect is setting up m_context
  static constexpr const char* kScripts[] = {kCreateScript, kWriteScript, kRestoreScript};
  std::map<const char*, std::string> m_digests;  // of this connection's load of each script
};

}  // namespace

std::unique_ptr<Backend> MakeRedisBackend(const std::string& address) {
  return std::make_unique<RedisBackend>(address);
}

}  // namespace juv::pesk::detail
