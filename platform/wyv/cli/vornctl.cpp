// vornctl: calls one command of a request/reply service and prints its reply.
//
//   vornctl [--timeout MS] [--json ARGS] ENDPOINT SERVICE COMMAND [ARGUMENT...]
//   vornctl --help [SERVICE]
//
// Exit status: 0 the reply was printed; 1 the service answered with an error (or the call failed);
// 2 the command line is wrong; 3 no reply within the reply time.
#include "cliArgs.hpp"

#include "wyv/icd/interfaces.hpp"
#include "wyv/rr/client.hpp"
#include "wyv/rr/endpoint.hpp"

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>

namespace {

constexpr int kOk = 0, kErrorReply = 1, kUsage = 2, kTimeout = 3;

const char* kUsageText =
    "Usage: vornctl [options] ENDPOINT SERVICE COMMAND [ARGUMENT...]\n"
    "       vornctl --help [SERVICE]\n"
    "Calls COMMAND of SERVICE at ENDPOINT (\"hmq.rr://HOST:PORT/PATH/\") and prints the reply.\n"
    "Options:\n"
    "  -t, --timeout MS   reply time in milliseconds (default 5000)\n"
    "  -j, --json ARGS    the arguments as one JSON array, sent as they are\n"
    "  -h, --help         list the services and their commands (or those of SERVICE)\n"
    "Arguments: text, numbers, true/false, an enumeration's name or number; a structure as one\n"
    "JSON object or as its fields' values in order; a sequence as a JSON array or values\n"
    "separated by commas. Example:\n"
    "  vornctl hmq.rr://127.0.0.1:14002/ ZarnCmds SetCRef 320 240 16 16\n"
    "Exit status: 0 reply printed, 1 error reply, 2 wrong command line, 3 no reply in time.\n";

int Usage(const std::string& message) {
  std::cerr << "vornctl: " << message << "\n" << "Try 'vornctl --help'.\n";
  return kUsage;
}

int Help(const std::string& service) {
  std::cout << kUsageText << "\n";
  for (const auto& known : juv::wyv::icd::KnownInterfaces()) {
    if (!service.empty() && known.service != service) continue;
    std::cout << "Service " << known.service << ", " << juv::wyv::rr::DescribeInterface(*known.description) << "\n";
  }
  return kOk;
}

// A client for a service the client knows no interface of: the server checks the arguments.
class AnyClient : public juv::wyv::rr::ClientBase {
 public:
  AnyClient(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::rr::InterfaceDesc& iface)
      : ClientBase(uri, qos, {}, iface, nullptr) {}
};

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<std::string> positional;
  long long timeoutMs = juv::wyv::rr::qos::kDefaultReplyTime.count();
  std::string json;
  bool haveJson = false, help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("option " + word + " needs a value");
      return argv[++i];
    };
    try {
      if (!positional.empty() && positional.size() >= 3) {
        positional.push_back(word);  // command arguments may look like options ("-5")
      } else if (word == "-h" || word == "--help") {
        help = true;
      } else if (word == "-t" || word == "--timeout") {
        const std::string text = value();
        std::size_t used = 0;
        timeoutMs = std::stoll(text, &used);
        if (used != text.size()) throw std::invalid_argument("--timeout: '" + text + "' is not a number of milliseconds");
      } else if (word == "-j" || word == "--json") {
        json = value();
        haveJson = true;
      } else if (word.size() > 1 && word.front() == '-') {
        return Usage("unknown option " + word);
      } else {
        positional.push_back(word);
      }
    } catch (const std::invalid_argument& e) {
      return Usage(std::string(e.what()).rfind("stoll", 0) == 0 ? "--timeout needs a number of milliseconds" : e.what());
    } catch (const std::out_of_range&) {
      return Usage("--timeout is out of range");
    }
  }
  if (help) return Help(positional.empty() ? std::string() : positional.back());
  if (positional.size() < 3) return Usage("ENDPOINT, SERVICE and COMMAND are needed");

  std::string endpoint = positional[0];
  const std::string& service = positional[1];
  const std::string& command = positional[2];
  const std::vector<std::string> words(positional.begin() + 3, positional.end());
  if (!endpoint.empty() && endpoint.back() != '/') endpoint += '/';
  try {
    (void)juv::wyv::rr::ParseEndpoint(endpoint);
  } catch (const std::exception& e) {
    return Usage(e.what());
  }

  juv::wyv::rr::qos::QosList qos;
  try {
    qos.push_back(std::make_shared<juv::wyv::rr::qos::ReplyTime>(std::chrono::milliseconds(timeoutMs)));
  } catch (const std::invalid_argument& e) {
    return Usage(e.what());
  }

  static const juv::wyv::rr::InterfaceDesc kUnknown{"(unknown interface)", {}};
  const juv::wyv::rr::InterfaceDesc* iface = juv::wyv::icd::FindInterfaceForService(service);
  nlohmann::json args = nlohmann::json::array();
  if (haveJson) {
    if (!words.empty()) return Usage("give the arguments either with --json or as words, not both");
    args = nlohmann::json::parse(json, nullptr, false);
    if (args.is_discarded() || !args.is_array()) return Usage("--json needs a JSON array, got '" + json + "'");
  } else if (iface == nullptr) {
    if (!words.empty()) {
      return Usage(fmt::format("vornctl knows no interface of service '{}': give its arguments with --json", service));
    }
  } else {
    const auto* cmd = iface->Find(command);
    if (cmd == nullptr) {
      std::string known;
      for (const auto& c : iface->commands) known += (known.empty() ? "" : ", ") + c.name;
      return Usage(fmt::format("service {} has no command '{}' (commands: {})", service, command, known));
    }
    try {
      args = vornctl::ConvertArguments(*cmd, words);
    } catch (const std::invalid_argument& e) {
      return Usage(e.what());
    }
  }

  try {
    juv::wyv::loadWyvForUri(endpoint, {});
    AnyClient client(endpoint + service, qos, iface ? *iface : kUnknown);
    std::cout << client.Call(command, args) << std::endl;
    return kOk;
  } catch (const juv::wyv::rr::TimeoutException& e) {
    std::cerr << "vornctl: " << e.what() << std::endl;
    return kTimeout;
  } catch (const std::exception& e) {
    std::cerr << "vornctl: " << e.what() << std::endl;
    return kErrorReply;
  }
}
