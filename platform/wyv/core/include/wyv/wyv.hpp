// Middleware core: bindings, their default properties and the process-wide factory.
//
// A binding (`Wyv`) is one middleware implementation: "hmq" carries request/reply over ZeroMQ,
// "dds" publish/subscribe over Cyclone DDS. Binding libraries register a loader for their name at
// load time (`RegisterBindingLoader`); `loadWyv` makes a binding from its loader, and the
// `PykFactory` keeps the binding that serves each URI scheme. A URI's binding name is its scheme up
// to the first dot: "hmq.rr://127.0.0.1:14002/" is served by "hmq", "dds.ps:///VORN_STATUS" by
// "dds".
//
// Threads: every operation here may be called from any thread; the factory and each binding's
// properties are guarded by their own mutex.
// Errors: unknown bindings, malformed URIs and binding failures throw `WyvException`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/future.hpp>

namespace juv::wyv {

// Middleware properties: name -> text value.
using Properties = std::map<std::string, std::string>;

// The middleware's exception.
class WyvException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The futures that asynchronous servers return and that requests complete.
template <class T>
using future = boost::future<T>;
template <class T>
using promise = boost::promise<T>;

// One middleware binding.
class Wyv {
 public:
  explicit Wyv(std::string name);
  virtual ~Wyv();
  Wyv(const Wyv&) = delete;
  Wyv& operator=(const Wyv&) = delete;

  const std::string& getName() const noexcept { return m_name; }

  // Properties every entity made through this binding starts from; entity properties given at
  // creation replace or add to them.
  Properties getDefaultProperties() const;
  void setDefaultProperties(const Properties& properties);

  // The defaults with each entry of `overrides` replacing or adding to them.
  Properties mergedProperties(const Properties& overrides) const;

 private:
  const std::string m_name;
  mutable std::mutex m_mutex;  // guards m_defaults
  Properties m_defaults;
};

// Publish/subscribe entities (wyv/ps/publisher.hpp, wyv/ps/subscriber.hpp, wyv/ps/qos.hpp).
namespace ps {
template <class T>
class Publisher;
template <class T>
class Subscriber;
namespace qos {
class QoS;
using QoSList = std::vector<std::shared_ptr<const QoS>>;
}  // namespace qos
}  // namespace ps

// Makes a binding from its properties.
using BindingLoader = std::function<std::shared_ptr<Wyv>(const Properties&)>;

// Registers (or replaces) the loader of a binding name. Binding libraries call it at load time.
void RegisterBindingLoader(const std::string& name, BindingLoader loader);

// Loads the named binding with the properties; throws WyvException when no such binding exists or
// the loader fails.
std::shared_ptr<Wyv> loadWyv(const std::string& name, const Properties& properties);

// The binding name of a URI text: its scheme up to the first dot ("hmq.rr://h:1/p" -> "hmq").
// Throws WyvException for a text without "://".
std::string BindingNameOfUri(const std::string& uri);

// The process-wide factory: which binding serves each binding name.
class PykFactory {
 public:
  static PykFactory& getInstance();

  // Makes the binding the one used for URIs of that name (replaces an earlier one).
  void registerWyv(const std::string& name, std::shared_ptr<Wyv> binding);
  // Removes the binding of that name; nothing happens when none is registered.
  void unregisterWyv(const std::string& name);
  // The binding registered for a binding name or for a URI's scheme; empty when none.
  std::shared_ptr<Wyv> getWyv(const std::string& nameOrUri) const;
  // As getWyv, but throws WyvException naming the URI when no binding serves it.
  std::shared_ptr<Wyv> getWyvOrThrow(const std::string& uri) const;

  // A new publisher / subscriber of samples of type T on the URI, from the binding registered for
  // the URI's scheme, with the binding's default properties overridden by `properties`. Defined in
  // wyv/ps/publisher.hpp and wyv/ps/subscriber.hpp; throws WyvException. getPublisher gives an
  // empty pointer when the binding makes no writer for the URI (see dds::DdsWyv::CreateWriter).
  template <class T>
  std::unique_ptr<ps::Publisher<T>> getPublisher(const std::string& uri, const ps::qos::QoSList& qos,
                                                 const Properties& properties);
  template <class T>
  std::unique_ptr<ps::Subscriber<T>> getSubscriber(const std::string& uri, const ps::qos::QoSList& qos,
                                                   const Properties& properties);

 private:
  PykFactory() = default;
  mutable std::mutex m_mutex;  // guards m_bindings
  std::map<std::string, std::shared_ptr<Wyv>> m_bindings;
};

// Makes sure the binding that serves the URI is loaded and registered with the factory (loads it
// with the properties when none is registered yet) and returns it.
std::shared_ptr<Wyv> loadWyvForUri(const std::string& uri, const Properties& properties);

}  // namespace juv::wyv
