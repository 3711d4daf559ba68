#pragma once

// ONNX Runtime's C API, loaded at run time with dlopen. The library ships no
// header we may use, so the few entries of its API table that we call are
// declared here by their position in the table of API version 22; each one
// is pinned against the real library by the tests.
//
// One environment per process: the first successful `OnnxRuntime::load`
// loads the library and creates the environment, which is never torn down;
// later calls return the same runtime whatever path they name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarsk::core::ort {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

inline constexpr std::uint32_t kApiVersion = 22;

// Element types used here (ONNXTensorElementDataType).
inline constexpr int kElementFloat = 1;
inline constexpr int kElementInt64 = 7;

// The API entries we call, typed, taken from the table by position.
struct Api {
  OrtStatus* (*CreateStatus)(int code, const char* message);
  int (*GetErrorCode)(const OrtStatus* status);
  const char* (*GetErrorMessage)(const OrtStatus* status);
  OrtStatus* (*CreateEnv)(int log_level, const char* log_id, OrtEnv** out);
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path,
                              const OrtSessionOptions* options, OrtSession** out);
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options,
                    const char* const* input_names, const OrtValue* const* inputs,
                    std::size_t input_count, const char* const* output_names,
                    std::size_t output_count, OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, std::size_t* out);
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out);
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, std::size_t index,
                                    OrtAllocator* allocator, char** out);
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, std::size_t index,
                                     OrtAllocator* allocator, char** out);
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data,
                                               std::size_t data_bytes, const std::int64_t* shape,
                                               std::size_t shape_len, int element_type,
                                               OrtValue** out);
  OrtStatus* (*IsTensor)(const OrtValue* value, int* out);
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, int* out);
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* values,
                              std::size_t count);
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);
  OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p);
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  void (*ReleaseEnv)(OrtEnv*);
  void (*ReleaseStatus)(OrtStatus*);
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
  void (*ReleaseSession)(OrtSession*);
  void (*ReleaseValue)(OrtValue*);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
  void (*ReleaseSessionOptions)(OrtSessionOptions*);
};

// The positions of those entries in the API table.
struct ApiSlots {
  static constexpr std::size_t CreateStatus = 0, GetErrorCode = 1, GetErrorMessage = 2,
                               CreateEnv = 3, CreateSession = 7, Run = 9, CreateSessionOptions = 10,
                               SessionGetInputCount = 30, SessionGetOutputCount = 31,
                               SessionGetInputName = 36, SessionGetOutputName = 37,
                               CreateTensorWithDataAsOrtValue = 49, IsTensor = 50,
                               GetTensorMutableData = 51, GetTensorElementType = 60,
                               GetDimensionsCount = 61, GetDimensions = 62,
                               GetTensorTypeAndShape = 65, CreateCpuMemoryInfo = 69,
                               AllocatorFree = 76, GetAllocatorWithDefaultOptions = 78,
                               ReleaseEnv = 92, ReleaseStatus = 93, ReleaseMemoryInfo = 94,
                               ReleaseSession = 95, ReleaseValue = 96,
                               ReleaseTensorTypeAndShapeInfo = 99, ReleaseSessionOptions = 100;
};

// A status's message (empty for success); releases the status.
std::string take_error(const Api& api, OrtStatus* status);

class Session;

class OnnxRuntime {
 public:
  // The process's runtime: loads `library` and creates the environment on
  // the first successful call; afterwards returns the same runtime and
  // ignores `library`. Errors are the loader's or the API's text.
  static std::expected<OnnxRuntime*, std::string> load(const std::filesystem::path& library);
  // The runtime when one has been loaded.
  static OnnxRuntime* loaded();

  const Api& api() const { return api_; }
  std::string version() const { return version_; }
  OrtEnv* env() const { return env_; }
  const OrtMemoryInfo* cpu_memory() const { return cpu_memory_; }

 private:
  OnnxRuntime() = default;
  Api api_{};
  std::string version_;
  OrtEnv* env_ = nullptr;
  OrtMemoryInfo* cpu_memory_ = nullptr;
};

// An owned tensor or other value.
class Value {
 public:
  Value() = default;
  Value(const Api* api, OrtValue* value) : api_(api), value_(value) {}
  Value(Value&& other) noexcept : api_(other.api_), value_(std::exchange(other.value_, nullptr)) {}
  Value& operator=(Value&& other) noexcept;
  ~Value();
  OrtValue* get() const { return value_; }

  // A float tensor's dimensions and data. Errors are the API's text.
  std::expected<std::vector<std::int64_t>, std::string> dimensions() const;
  std::expected<std::span<const float>, std::string> float_data() const;

 private:
  const Api* api_ = nullptr;
  OrtValue* value_ = nullptr;
};

// A tensor over an int64 buffer the caller keeps alive while it is used.
std::expected<Value, std::string> int64_tensor(const OnnxRuntime& runtime,
                                               std::span<std::int64_t> data,
                                               std::span<const std::int64_t> shape);

class Session {
 public:
  // A session with default options. Errors are the API's text.
  static std::expected<Session, std::string> create(const OnnxRuntime& runtime,
                                                    const std::filesystem::path& model);
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  ~Session();

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // Runs with the named inputs and returns the one named output.
  std::expected<Value, std::string> run(const std::vector<std::string>& input_names,
                                        const std::vector<const OrtValue*>& inputs,
                                        const std::string& output_name);

 private:
  Session(const OnnxRuntime& runtime, OrtSession* session)
      : runtime_(&runtime), session_(session) {}
  const OnnxRuntime* runtime_;
  OrtSession* session_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace tarsk::core::ort
