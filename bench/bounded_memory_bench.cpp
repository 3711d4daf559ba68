// What the largest inputs make the process hold, read from /proc as its
// peak resident memory (VmHWM), each case best run alone so that the peak is
// its own (--benchmark_filter=BM_Bounded_Reads…):
//   - eight decodes at once of a 389 KB PNG of 20000 x 20000 grey pixels
//     (383 MB to decode each), as eight reference uploads are;
//   - the agent's Read of one line of a 2 GiB file;
//   - three PDFs of 1.9 GB read at once, as an index concurrency of 3 reads
//     them (one page of text and a stream of 1.9 GB no page uses).
// The inputs are made at run time under .cache/bench/bounded (sparse where
// they can be). The counters: peak_MiB (the process's VmHWM afterwards) and
// rise_MiB (above what it held before the case).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/image/image.hpp"
#include "bench/child_cost.hpp"
#include "cadrel-kit/tools/fileread.hpp"
#include "core/retrieval/document_parser.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& input_dir() {
  static const fs::path dir = [] {
    const fs::path made = fs::absolute(".cache/bench/bounded");
    fs::create_directories(made);
    if (!fs::exists(made / "done")) {
      // The PNG: one IDAT of rows of zeros, compressed by zlib as it goes.
      // The PDF: a page of text, then a 1.9 GB stream no page refers to,
      // written as a hole; the cross-reference table at the end.
      const std::string script = R"PY(
import os, struct, zlib
d = os.environ['OUT']
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
w = h = 20000
z = zlib.compressobj(9)
row = b'\0' * (w + 1)
idat = b''.join(z.compress(row) for _ in range(h)) + z.flush()
with open(os.path.join(d, 'huge.png'), 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0)) + chunk(b'IDAT', idat) + chunk(b'IEND', b''))
with open(os.path.join(d, 'big.txt'), 'wb') as f:
    f.truncate(2 << 30)
big = 1900 * 1000 * 1000
with open(os.path.join(d, 'big.pdf'), 'wb') as f:
    offsets = []
    def obj(n, body):
        offsets.append(f.tell())
        f.write(b'%d 0 obj\n' % n + body + b'\nendobj\n')
    f.write(b'%PDF-1.4\n')
    obj(1, b'<< /Type /Catalog /Pages 2 0 R >>')
    obj(2, b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>')
    obj(3, b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>')
    text = b'BT /F1 24 Tf 72 700 Td (Bounded memory) Tj ET'
    obj(4, b'<< /Length %d >>\nstream\n' % len(text) + text + b'\nendstream')
    obj(5, b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>')
    offsets.append(f.tell())
    f.write(b'6 0 obj\n<< /Length %d >>\nstream\n' % big)
    f.seek(big, 1)
    f.write(b'\nendstream\nendobj\n')
    xref = f.tell()
    f.write(b'xref\n0 7\n0000000000 65535 f \n' + b''.join(b'%010d 00000 n \n' % o for o in offsets))
    f.write(b'trailer << /Size 7 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % xref)
open(os.path.join(d, 'done'), 'w').close()
)PY";
      const fs::path py = made / "make.py";
      std::ofstream(py) << script;
      const std::string command = "OUT='" + made.string() + "' python3 '" + py.string() + "'";
      if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "bounded_memory_bench: making the inputs failed\n");
    }
    return made;
  }();
  return dir;
}

void report(benchmark::State& state, std::uint64_t before_kib) {
  const std::uint64_t peak = tarsk::bench::status_kib("VmHWM:");
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["rise_MiB"] =
      static_cast<double>(peak > before_kib ? peak - before_kib : 0) / 1024;
}

void BM_Bounded_EightHugePngDecodes(benchmark::State& state) {
  const std::string bytes = tarsk::testing::read_file(input_dir() / "huge.png");
  const std::uint64_t before = tarsk::bench::status_kib("VmRSS:");
  for (auto _ : state) {
    std::vector<std::thread> threads;
    int failed = 0;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        auto decoded = tarsk::base::image::decode_image(bytes);
        if (!decoded) ++failed;
      });
    }
    for (auto& t : threads) t.join();
    if (failed != 0) state.SkipWithError("a decode failed");
  }
  report(state, before);
}
BENCHMARK(BM_Bounded_EightHugePngDecodes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Bounded_ReadOneLineOf2GiB(benchmark::State& state) {
  const fs::path file = input_dir() / "big.txt";
  const std::uint64_t before = tarsk::bench::status_kib("VmRSS:");
  for (auto _ : state) {
    cadrel::ToolContext context;
    context.cwd = input_dir().string();
    auto out = cadrel::ReadTool().call({{"file_path", file.string()}, {"limit", 1}}, context);
    if (!out) state.SkipWithError(out.error().display().c_str());
  }
  report(state, before);
}
BENCHMARK(BM_Bounded_ReadOneLineOf2GiB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Bounded_ThreeBigPdfsAtOnce(benchmark::State& state) {
  const fs::path file = input_dir() / "big.pdf";
  const std::uint64_t before = tarsk::bench::status_kib("VmRSS:");
  for (auto _ : state) {
    std::vector<std::thread> threads;
    int failed = 0;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        auto text = tarsk::core::parse_knowledge_document(file, "application/pdf");
        if (!text || text->find("Bounded memory") == std::string::npos) ++failed;
      });
    }
    for (auto& t : threads) t.join();
    if (failed != 0) state.SkipWithError("a PDF was not read");
  }
  report(state, before);
}
BENCHMARK(BM_Bounded_ThreeBigPdfsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
