/*
 * Turns a shared library on disk into a process-wide ONNX Runtime and wraps its C API in owning
 * C++ types. Loading resolves one exported symbol, copies the needed function pointers out of the
 * API table and creates the environment; sessions and values then keep pointers into that runtime.
 * The runtime is never deleted, so those pointers stay valid. API calls report failure through a
 * status pointer, which take_error turns into a string where empty means success. Loading and
 * lookup share one mutex; running a session takes no lock here.
 */
#include "core/embedding/onnx_runtime.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace tarsk::core::ort {
namespace {

// Mirrors the start of the library's own struct, so the order of the two pointers is part of the
// binary interface and must not change.
struct OrtApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

// These go to the C API as plain ints and must equal the values of its enums. The fatal level
// keeps the library's own logging down, since errors already come back as statuses.
constexpr int kLogLevelFatal = 4;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

// F is deduced from the slot, so the signature declared in Api decides how the raw pointer is
// called. Nothing checks the index against the signature at compile time: a wrong pairing compiles
// and fails only when called.
template <typename F>
void take(F& slot, const void* const* table, std::size_t index) {
  slot = reinterpret_cast<F>(const_cast<void*>(table[index]));
}

// Reads the API struct as an array of pointers, which works because the entries are all function
// pointers of one size. Slot 9, for example, lies 72 bytes in on a 64-bit platform. A new entry
// needs a member in Api, a position in ApiSlots and a line here; without the line the member stays
// null.
Api resolve(const void* api_table) {
  const auto* table = static_cast<const void* const*>(api_table);
  Api api{};
  using S = ApiSlots;
  take(api.CreateStatus, table, S::CreateStatus);
  take(api.GetErrorCode, table, S::GetErrorCode);
  take(api.GetErrorMessage, table, S::GetErrorMessage);
  take(api.CreateEnv, table, S::CreateEnv);
  take(api.CreateSession, table, S::CreateSession);
  take(api.Run, table, S::Run);
  take(api.CreateSessionOptions, table, S::CreateSessionOptions);
  take(api.SessionGetInputCount, table, S::SessionGetInputCount);
  take(api.SessionGetOutputCount, table, S::SessionGetOutputCount);
  take(api.SessionGetInputName, table, S::SessionGetInputName);
  take(api.SessionGetOutputName, table, S::SessionGetOutputName);
  take(api.CreateTensorWithDataAsOrtValue, table, S::CreateTensorWithDataAsOrtValue);
  take(api.IsTensor, table, S::IsTensor);
  take(api.GetTensorMutableData, table, S::GetTensorMutableData);
  take(api.GetTensorElementType, table, S::GetTensorElementType);
  take(api.GetDimensionsCount, table, S::GetDimensionsCount);
  take(api.GetDimensions, table, S::GetDimensions);
  take(api.GetTensorTypeAndShape, table, S::GetTensorTypeAndShape);
  take(api.CreateCpuMemoryInfo, table, S::CreateCpuMemoryInfo);
  take(api.AllocatorFree, table, S::AllocatorFree);
  take(api.GetAllocatorWithDefaultOptions, table, S::GetAllocatorWithDefaultOptions);
  take(api.ReleaseEnv, table, S::ReleaseEnv);
  take(api.ReleaseStatus, table, S::ReleaseStatus);
  take(api.ReleaseMemoryInfo, table, S::ReleaseMemoryInfo);
  take(api.ReleaseSession, table, S::ReleaseSession);
  take(api.ReleaseValue, table, S::ReleaseValue);
  take(api.ReleaseTensorTypeAndShapeInfo, table, S::ReleaseTensorTypeAndShapeInfo);
  take(api.ReleaseSessionOptions, table, S::ReleaseSessionOptions);
  return api;
}

// A function-local static is built on first use, so it is ready even if another static initializer
// loads the runtime.
std::mutex& runtime_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Read and write this only with runtime_mutex held. The runtime sits behind a raw pointer so that
// no destructor runs at exit while sessions or values may still point to it.
OnnxRuntime*& runtime_slot() {
  static OnnxRuntime* runtime = nullptr;
  return runtime;
}

// Names through the default allocator, which frees them again.
std::expected<std::vector<std::string>, std::string> session_names(const Api& api,
                                                                   const OrtSession* session,
                                                                   bool inputs) {
  // The default allocator belongs to the library, so it is borrowed here and not released.
  OrtAllocator* allocator = nullptr;
  if (auto e = take_error(api, api.GetAllocatorWithDefaultOptions(&allocator)); !e.empty())
    return std::unexpected(e);
  std::size_t count = 0;
  // The input and output functions have the same signatures, so one loop serves both lists and
  // keeps the model's order.
  auto* count_fn = inputs ? api.SessionGetInputCount : api.SessionGetOutputCount;
  if (auto e = take_error(api, count_fn(session, &count)); !e.empty()) return std::unexpected(e);
  std::vector<std::string> names;
  auto* name_fn = inputs ? api.SessionGetInputName : api.SessionGetOutputName;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto e = take_error(api, name_fn(session, i, allocator, &name)); !e.empty())
      return std::unexpected(e);
    // The string copies the name first, because the next call gives the library's buffer back.
    names.emplace_back(name);
    (void)take_error(api, api.AllocatorFree(allocator, name));
  }
  return names;
}

}  // namespace

// Takes ownership of the status, so a caller must not touch it afterwards.
std::string take_error(const Api& api, OrtStatus* status) {
  if (status == nullptr) return {};
  const char* message = api.GetErrorMessage(status);
  // The message lives inside the status and has to be copied before the release. An empty message
  // is replaced, since callers would read an empty result as success.
  std::string text = message != nullptr && *message != '\0' ? message : "onnxruntime error";
  api.ReleaseStatus(status);
  return text;
}

std::expected<OnnxRuntime*, std::string> OnnxRuntime::load(const std::filesystem::path& library) {
  // Held for the whole load, so two threads making the first call cannot create two environments.
  std::lock_guard lock(runtime_mutex());
  // The slot is filled only at the end of a successful load, so after a failure the next call
  // tries again with its own path.
  if (runtime_slot() != nullptr) return runtime_slot();
  // The library stays loaded for the life of the process.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror also clears it, so the text is fetched once and kept.
    const char* reason = ::dlerror();
    return std::unexpected(reason != nullptr ? std::string(reason) : "dlopen failed");
  }
  // This is the one symbol looked up by name; the other functions are reached through the table it
  // leads to.
  auto* get_base = reinterpret_cast<const OrtApiBase* (*)()>(::dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) {
    ::dlclose(handle);
    return std::unexpected("OrtGetApiBase not found in " + library.string());
  }
  const OrtApiBase* base = get_base();
  // GetApi returns null when the library does not support the requested version, as an older
  // library would.
  const void* table = base != nullptr ? base->GetApi(kApiVersion) : nullptr;
  if (table == nullptr) {
    ::dlclose(handle);
    return std::unexpected("the library does not offer ONNX Runtime API version " +
                           std::to_string(kApiVersion));
  }
  // The constructor is private, which rules out std::make_unique.
  auto runtime = std::unique_ptr<OnnxRuntime>(new OnnxRuntime());
  runtime->api_ = resolve(table);
  runtime->version_ = base->GetVersionString != nullptr ? base->GetVersionString() : "";
  const Api& api = runtime->api_;
  if (auto e = take_error(api, api.CreateEnv(kLogLevelFatal, "tarsk", &runtime->env_)); !e.empty())
    return std::unexpected(e);
  if (auto e = take_error(
          api, api.CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &runtime->cpu_memory_));
      !e.empty()) {
    return std::unexpected(e);
  }
  // Published only once the environment and the memory info both exist, so other callers never see
  // a half-built runtime.
  runtime_slot() = runtime.release();
  return runtime_slot();
}

// Returns null until a load has succeeded, and never starts one itself.
OnnxRuntime* OnnxRuntime::loaded() {
  std::lock_guard lock(runtime_mutex());
  return runtime_slot();
}

Value& Value::operator=(Value&& other) noexcept {
  // Without this check a self-move would release the value and then store the dangling pointer
  // again.
  if (this != &other) {
    // The old value must go through the old api_, so this comes before both members are
    // overwritten.
    if (value_ != nullptr) api_->ReleaseValue(value_);
    api_ = other.api_;
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

Value::~Value() {
  // A default-constructed or moved-from Value holds null here; in the first case api_ is null too
  // and must not be followed.
  if (value_ != nullptr) api_->ReleaseValue(value_);
}

// Needs a Value that holds something, because api_ is followed without a check. A scalar gives an
// empty vector.
std::expected<std::vector<std::int64_t>, std::string> Value::dimensions() const {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto e = take_error(*api_, api_->GetTensorTypeAndShape(value_, &info)); !e.empty())
    return std::unexpected(e);
  std::size_t count = 0;
  // The error is kept rather than returned at once, so that the shape info is released on every
  // path. If the count fails it stays 0 and the vector is empty.
  std::string error = take_error(*api_, api_->GetDimensionsCount(info, &count));
  std::vector<std::int64_t> dims(count);
  if (error.empty()) error = take_error(*api_, api_->GetDimensions(info, dims.data(), count));
  api_->ReleaseTensorTypeAndShapeInfo(info);
  if (!error.empty()) return std::unexpected(error);
  return dims;
}

// The span points into the value's own memory and copies nothing, so it must not be used after the
// Value is destroyed or assigned over.
std::expected<std::span<const float>, std::string> Value::float_data() const {
  int is_tensor = 0;
  if (auto e = take_error(*api_, api_->IsTensor(value_, &is_tensor)); !e.empty())
    return std::unexpected(e);
  if (is_tensor == 0) return std::unexpected("the output is not a tensor");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto e = take_error(*api_, api_->GetTensorTypeAndShape(value_, &info)); !e.empty())
    return std::unexpected(e);
  int type = 0;
  std::size_t count = 0;
  std::string error = take_error(*api_, api_->GetTensorElementType(info, &type));
  std::vector<std::int64_t> dims;
  if (error.empty()) error = take_error(*api_, api_->GetDimensionsCount(info, &count));
  if (error.empty()) {
    dims.resize(count);
    error = take_error(*api_, api_->GetDimensions(info, dims.data(), count));
  }
  api_->ReleaseTensorTypeAndShapeInfo(info);
  if (!error.empty()) return std::unexpected(error);
  // The cast to float below is valid only for this element type, so other types are refused by
  // number.
  if (type != kElementFloat)
    return std::unexpected("the output tensor holds element type " + std::to_string(type) +
                           ", not float");
  // Starting at 1 gives a scalar, which has no dimensions, its single element. Dimensions {2, 3,
  // 384} give 2304, and a dimension of 0 gives an empty span.
  std::size_t elements = 1;
  for (auto d : dims) {
    // A negative dimension would turn into a huge count in the unsigned cast.
    if (d < 0) return std::unexpected("the output tensor has a negative dimension");
    elements *= static_cast<std::size_t>(d);
  }
  void* data = nullptr;
  if (auto e = take_error(*api_, api_->GetTensorMutableData(value_, &data)); !e.empty())
    return std::unexpected(e);
  return std::span<const float>(static_cast<const float*>(data), elements);
}

// The tensor lies directly over data, and releasing the Value does not free that buffer. The
// buffer must cover the shape: {2, 3} needs six elements, or 48 bytes. The shape itself is only
// needed during the call.
std::expected<Value, std::string> int64_tensor(const OnnxRuntime& runtime,
                                               std::span<std::int64_t> data,
                                               std::span<const std::int64_t> shape) {
  const Api& api = runtime.api();
  OrtValue* value = nullptr;
  if (auto e = take_error(api, api.CreateTensorWithDataAsOrtValue(
                                   runtime.cpu_memory(), data.data(), data.size_bytes(),
                                   shape.data(), shape.size(), kElementInt64, &value));
      !e.empty()) {
    return std::unexpected(e);
  }
  return Value(&api, value);
}

std::expected<Session, std::string> Session::create(const OnnxRuntime& runtime,
                                                    const std::filesystem::path& model) {
  const Api& api = runtime.api();
  OrtSessionOptions* options = nullptr;
  if (auto e = take_error(api, api.CreateSessionOptions(&options)); !e.empty())
    return std::unexpected(e);
  OrtSession* raw = nullptr;
  std::string error =
      take_error(api, api.CreateSession(runtime.env(), model.c_str(), options, &raw));
  // The options are needed only while the session is created, so they are released before the
  // error is looked at.
  api.ReleaseSessionOptions(options);
  if (!error.empty()) return std::unexpected(error);
  // Wrapped at once so that the early returns below release the session through its destructor.
  Session session(runtime, raw);
  auto inputs = session_names(api, raw, true);
  if (!inputs) return std::unexpected(inputs.error());
  auto outputs = session_names(api, raw, false);
  if (!outputs) return std::unexpected(outputs.error());
  session.inputs_ = std::move(*inputs);
  session.outputs_ = std::move(*outputs);
  return session;
}

Session::Session(Session&& other) noexcept
    : runtime_(other.runtime_),
      session_(std::exchange(other.session_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

Session::~Session() {
  if (session_ != nullptr) runtime_->api().ReleaseSession(session_);
}

// input_names and inputs are parallel lists: name i belongs to value i. The count passed on comes
// from inputs, so input_names must have at least as many entries.
std::expected<Value, std::string> Session::run(const std::vector<std::string>& input_names,
                                               const std::vector<const OrtValue*>& inputs,
                                               const std::string& output_name) {
  const Api& api = runtime_->api();
  std::vector<const char*> names;
  names.reserve(input_names.size());
  // These pointers borrow from input_names, which outlives the call.
  for (const auto& name : input_names) names.push_back(name.c_str());
  const char* output = output_name.c_str();
  // Null on entry asks the library to allocate the output itself; the returned Value then owns it.
  OrtValue* result = nullptr;
  if (auto e = take_error(api, api.Run(session_, nullptr, names.data(), inputs.data(),
                                       inputs.size(), &output, 1, &result));
      !e.empty()) {
    return std::unexpected(e);
  }
  return Value(&api, result);
}

}  // namespace tarsk::core::ort
