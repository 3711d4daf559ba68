/*
 * Exercises the wrapper against a real ONNX Runtime library and small generated models, going from
 * raw table entries up to a full session run. The first test loads the process-wide runtime, which
 * stays loaded afterwards. The second needs a process without one and skips itself otherwise, so
 * its outcome depends on what ran before it. The first also skips when the library or the models
 * cannot be had.
 */
#include "core/embedding/onnx_runtime.hpp"

#include <gtest/gtest.h>

#include "core/testing/onnx_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::ort {
namespace {

// Every API entry we declare, called on the real library: a wrong position
// in the table gives a wrong answer or a crash here.
TEST(OnnxRuntimeApi, DeclaredEntriesMatchTheLibrary) {
  auto library = core::testing::onnxruntime_peer_library();
  if (!library) GTEST_SKIP() << "tests/onnx_peer/install.sh has not installed the library";
  tarsk::testing::TempDir models;
  std::string why;
  if (!core::testing::make_tiny_models(models.path(), why)) GTEST_SKIP() << why;

  auto loaded = OnnxRuntime::load(*library);
  ASSERT_TRUE(loaded) << loaded.error();
  OnnxRuntime& runtime = **loaded;
  EXPECT_EQ(runtime.version(), "1.22.0");
  EXPECT_EQ(OnnxRuntime::loaded(), &runtime);
  const Api& api = runtime.api();

  // The code and the text must both come back unchanged, which ties the first three slots
  // together. The code is read first because take_error releases the status.
  OrtStatus* status = api.CreateStatus(2, "pinned message");
  EXPECT_EQ(api.GetErrorCode(status), 2);
  EXPECT_EQ(take_error(api, status), "pinned message");  // GetErrorMessage, ReleaseStatus

  std::vector<std::int64_t> ids = {1, 2, 3, 4, 5, 6};
  std::vector<std::int64_t> mask = {1, 1, 1, 1, 1, 0};
  std::vector<std::int64_t> types = {0, 0, 0, 0, 0, 0};
  // Two rows of three, so the ids read as {1, 2, 3} and {4, 5, 6}. The three vectors must outlive
  // their tensors, which do not copy them.
  const std::vector<std::int64_t> shape = {2, 3};
  auto ids_tensor = int64_tensor(runtime, ids, shape);
  ASSERT_TRUE(ids_tensor) << ids_tensor.error();
  int is_tensor = 0;
  EXPECT_EQ(take_error(api, api.IsTensor(ids_tensor->get(), &is_tensor)), "");
  EXPECT_EQ(is_tensor, 1);
  void* data = nullptr;
  EXPECT_EQ(take_error(api, api.GetTensorMutableData(ids_tensor->get(), &data)), "");
  EXPECT_EQ(data, ids.data());  // the tensor lies over our buffer
  OrtTensorTypeAndShapeInfo* info = nullptr;
  // A fatal assertion, because the calls below would otherwise work on a null info.
  ASSERT_EQ(take_error(api, api.GetTensorTypeAndShape(ids_tensor->get(), &info)), "");
  int type = 0;
  EXPECT_EQ(take_error(api, api.GetTensorElementType(info, &type)), "");
  EXPECT_EQ(type, kElementInt64);
  api.ReleaseTensorTypeAndShapeInfo(info);
  EXPECT_EQ(*ids_tensor->dimensions(), shape);

  auto session = Session::create(runtime, models / "with_types.onnx");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->input_names(),
            (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
  // The wanted output is second in this list, so the run below also shows that outputs are chosen
  // by name and not by position.
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"other", "last_hidden_state"}));
  auto mask_tensor = int64_tensor(runtime, mask, shape);
  auto types_tensor = int64_tensor(runtime, types, shape);
  auto out = session->run({"input_ids", "attention_mask", "token_type_ids"},
                          {ids_tensor->get(), mask_tensor->get(), types_tensor->get()},
                          "last_hidden_state");
  ASSERT_TRUE(out) << out.error();
  // The batch and sequence sizes follow the input shape {2, 3}, and each token gets 384 values.
  EXPECT_EQ(*out->dimensions(), (std::vector<std::int64_t>{2, 3, 384}));
  auto values = out->float_data();
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u * 3 * 384);
  // Token 0 has id 1: v = 2, so 2 * w[0] + 4 * u[0] = (2 + 4) / 384.
  EXPECT_NEAR((*values)[0], 6.0 / 384, 1e-6);

  // Two of the three inputs are left out. The failure has to come back as text naming one of them,
  // not as a crash.
  auto missing_input = session->run({"input_ids"}, {ids_tensor->get()}, "last_hidden_state");
  ASSERT_FALSE(missing_input);
  EXPECT_NE(missing_input.error().find("token_type_ids"), std::string::npos)
      << missing_input.error();
  // The loader's message should carry the path, so that a user can see which model file was
  // missing.
  auto no_file = Session::create(runtime, models / "absent.onnx");
  ASSERT_FALSE(no_file);
  EXPECT_NE(no_file.error().find("absent.onnx"), std::string::npos) << no_file.error();

  // The first runtime stays, whatever a later call names.
  auto again = OnnxRuntime::load(models / "absent.so");
  // The named file does not exist, so success here proves that the path is not even opened once a
  // runtime is present.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, &runtime);
}

TEST(OnnxRuntimeApi, ALibraryThatCannotBeLoadedIsAnError) {
  // With a runtime already loaded, load would return it and the expected error could not occur.
  if (OnnxRuntime::loaded() != nullptr) GTEST_SKIP() << "a runtime is loaded in this process";
  tarsk::testing::TempDir dir;
  auto loaded = OnnxRuntime::load(dir / "absent.so");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("absent.so"), std::string::npos) << loaded.error();
  // A failed load must leave nothing behind that a later caller could take for a runtime.
  EXPECT_EQ(OnnxRuntime::loaded(), nullptr);
}

}  // namespace
}  // namespace tarsk::core::ort
