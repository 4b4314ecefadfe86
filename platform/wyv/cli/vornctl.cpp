// vornctl: calls one command of a request/reply service and prints its reply.
//
//   vornctl [--timeout MS] [--json ARGS] ENDPOINT SERVICE COMMAND [ARGUMENT...]
//   vornctl --help [SERVICE]
//   vornctl --version
//
// Exit status: 0 the service replied and its reply text was printed, whatever the text says (a
// command the service refuses or fails in its reply, "Request rejected in state NotReady", "Error:
// ZARN disconnected", "ERROR ...", is a reply too), and for --help and --version; 1 the service
// answered with an error reply (or the client failed); 2 the command line is wrong, nothing sent;
// 3 no reply within the reply time.
#include "cliArgs.hpp"

#include "wyv/icd/interfaces.hpp"
#include "wyv/rr/client.hpp"
#include "wyv/rr/endpoint.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <stdexcept>

#ifndef VORNCTL_VERSION
#define VORNCTL_VERSION "0.0.0"
#endif

namespace {

constexpr int kOk = 0, kErrorReply = 1, kUsage = 2, kTimeout = 3;

// The reply time of a call without --timeout: longer than the 5000 ms a service waits for another
// that it relays a command to (vornsup for zarn), so that the service's own reply naming the one
// that did not answer ("Error: No reply from .../ZarnCmds to GetCOpt within 5000 ms") reaches the
// operator, rather than a timeout of this call that blames the service asked.
constexpr std::chrono::milliseconds kDefaultTimeout{10000};

const char* kUsageText =
    "Usage: vornctl [options] ENDPOINT SERVICE COMMAND [ARGUMENT...]\n"
    "       vornctl --help [SERVICE]\n"
    "       vornctl --version\n"
    "Calls COMMAND of SERVICE at ENDPOINT (\"hmq.rr://HOST:PORT/PATH/\") and prints the reply.\n"
    "Options:\n"
    "  -t, --timeout MS   reply time in milliseconds (default 10000)\n"
    "  -j, --json ARGS    the arguments as one JSON array, sent as they are\n"
    "  -h, --help         list the services and their commands (or those of SERVICE)\n"
    "  -v, --version      print the version and exit\n"
    "Arguments: text, numbers, true/false, an enumeration's name or number; a structure as one\n"
    "JSON object or as its fields' values in order; a sequence as a JSON array or values\n"
    "separated by commas. Example:\n"
    "  vornctl hmq.rr://127.0.0.1:14002/ ZarnCmds SetCRef 100 110 30 30\n"
    "Exit status:\n"
    "  0  the service replied, and its reply is printed on standard output, whatever it says: a\n"
    "     command the service refuses or fails in its reply text ends with 0 as well (\"Request\n"
    "     rejected in state NotReady\", \"Error: ZARN disconnected\", \"ERROR ...\"), so a script\n"
    "     compares the printed reply with the one it expects (\"OK\"); also --help and --version\n"
    "  1  an error reply (an unknown service or command, arguments the service does not take, the\n"
    "     service failed), or the client failed: the message on standard error\n"
    "  2  wrong command line: nothing was sent\n"
    "  3  no reply within the reply time (no service at ENDPOINT, or it did not answer)\n";

int Usage(const std::string& message) {
  std::cerr << "vornctl: " << message << "\n" << "Try 'vornctl --help'.\n";
  return kUsage;
}

// The usage and every service's commands, or those of one service; a service vornctl knows no
// interface of is a wrong command line.
int Help(const std::string& service) {
  const auto& known = juv::wyv::icd::KnownInterfaces();
  if (!service.empty() && juv::wyv::icd::FindInterfaceForService(service) == nullptr) {
    std::string names;
    for (const auto& k : known) names += (names.empty() ? "" : ", ") + k.service;
    return Usage(fmt::format("unknown service '{}' (services: {})", service, names));
  }
  std::cout << kUsageText << "\n";
  for (const auto& k : known) {
    if (!service.empty() && k.service != service) continue;
    std::cout << "Service " << k.service << ", " << juv::wyv::rr::DescribeInterface(*k.description) << "\n";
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
  long long timeoutMs = kDefaultTimeout.count();
  std::string json;
  bool haveJson = false, help = false, version = false;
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
      } else if (word == "-v" || word == "--version") {
        version = true;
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
  if (version) {
    std::cout << "vornctl " << VORNCTL_VERSION << "\n";
    return kOk;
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
