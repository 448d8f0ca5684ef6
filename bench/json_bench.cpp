// The JSON codec against RapidJSON on a 1 MB crash-report-shaped document (threads with register
// sets and backtraces of small objects: hex address texts, integers, symbol names, a few reals):
//   encoder        our streaming encoder into memory   vs  RapidJSON Writer into a StringBuffer
//   decoder        our callback decoder, no-op calls   vs  RapidJSON SAX Reader, no-op handler
//   object layer   FRJSONCodec decode / encode         vs  RapidJSON Document parse / Writer
// Both writers replay the same recorded element stream, so they do the same work. Figures are
// bytes of JSON per second (the document's compact size per iteration).
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//     -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQUAVE_BUILD_INSTALLER=OFF -DQUAVE_BUILD_TESTS=OFF
//     (one command)
//   cmake --build build-bench --target json_bench
//   build-bench/bench/json_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodec.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "rapidjson/document.h"
#include "rapidjson/reader.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

// ---- The document as a stream of elements ----------------------------------------------------

struct Element {
  // One recorded writer call. Bool keeps its value in integer as 0 or 1, and End does not say
  // which kind of container it closes.
  enum Kind { BeginObject, BeginArray, End, Integer, Real, String, Bool, Null } kind;
  std::string name;  // empty: no name (array element or top level)
  int64_t integer = 0;
  double real = 0;
  std::string text{};
};

// Records writer calls in order. A name left empty marks an array element or the top level.
class DocumentBuilder {
 public:
  std::vector<Element> elements;
  void beginObject(const char* name = "") { elements.push_back({Element::BeginObject, name}); }
  void beginArray(const char* name = "") { elements.push_back({Element::BeginArray, name}); }
  // Closes whichever container is innermost; the kind is not recorded, so each writer replaying
  // the stream must track it.
  void end() { elements.push_back({Element::End, ""}); }
  void integer(const char* name, int64_t v) {
    Element e{Element::Integer, name};
    e.integer = v;
    elements.push_back(e);
  }
  void real(const char* name, double v) {
    Element e{Element::Real, name};
    e.real = v;
    elements.push_back(e);
  }
  void string(const char* name, std::string v) {
    Element e{Element::String, name};
    e.text = std::move(v);
    elements.push_back(e);
  }
  void boolean(const char* name, bool v) {
    Element e{Element::Bool, name};
    e.integer = v;
    elements.push_back(e);
  }
};

// Always 18 characters, "0x" followed by 16 zero-padded digits: 255 gives "0x00000000000000ff",
// well within the 24-byte buffer.
std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(v));
  return b;
}

const std::vector<Element>& reportElements() {
  // Built once on first call and shared by every benchmark. It holds a report header, 120 binary
  // images, a system section and 128 threads, each with 21 register texts and 40 frames; every
  // tenth frame (f = 0, 10, 20, 30) carries a real sample_weight.
  static const std::vector<Element> elements = [] {
    static const char* kRegisters[] = {"rax", "rbx", "rcx", "rdx",    "rdi", "rsi", "rbp",
                                       "rsp", "r8",  "r9",  "r10",    "r11", "r12", "r13",
                                       "r14", "r15", "rip", "rflags", "cs",  "fs",  "gs"};
    static const char* kSymbols[] = {"main",
                                     "_ZN5Quave6Player4playEv",
                                     "__libc_start_main",
                                     "_ZNSt6thread11_State_implE6_M_runEv",
                                     "start_thread",
                                     "_ZN6FRCrash7Monitor13handleSignalEiP9siginfo_tPv"};
    DocumentBuilder d;
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    // A xorshift generator with a fixed seed, so every run builds the same document.
    auto next = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    d.beginObject();
    d.beginObject("report");
    d.string("id", "0D3C1E2A-5B6F-4C7D-8E9F-A0B1C2D3E4F5");
    d.integer("timestamp", 1462357230);
    d.string("type", "standard");
    d.end();
    d.beginArray("binary_images");
    for (int i = 0; i < 120; i++) {
      d.beginObject();
      // Image addresses fall in [0x7f0000000000, 0x7f0000000000 + 0x10000000000).
      d.integer("image_addr", int64_t(0x7f0000000000ull + next() % 0x10000000000ull));
      d.integer("image_size", int64_t(next() % 10000000));
      d.string("name",
               "/usr/lib/x86_64-linux-gnu/libquave-component-" + std::to_string(i) + ".so.1");
      d.string("uuid", "4C4C44A1-5555-3144-A1B2-C3D4E5F6" + std::to_string(1000 + i));
      d.integer("cpu_type", 16777223);
      d.end();
    }
    d.end();
    d.beginObject("system");
    d.real("memory_usage", 0.734);
    d.real("cpu_load", 1.25);
    d.string("system_name", "Linux");
    d.end();
    d.beginObject("crash");
    d.beginArray("threads");
    for (int t = 0; t < 128; t++) {
      d.beginObject();
      d.integer("index", t);
      d.boolean("crashed", t == 0);
      d.boolean("current_thread", t == 0);
      d.string("name", "worker thread " + std::to_string(t));
      d.beginObject("registers");
      d.beginObject("basic");
      // Register values are hex texts, whereas frame addresses below are integers.
      for (const char* r : kRegisters) d.string(r, hex(next()));
      d.end();
      d.end();
      d.beginObject("backtrace");
      d.beginArray("contents");
      for (int f = 0; f < 40; f++) {
        // Instruction addresses lie within 0x1000000 (16 MiB) above 0x55d0c0000000.
        uint64_t pc = 0x55d0c0000000ull + next() % 0x1000000;
        d.beginObject();
        d.integer("instruction_addr", int64_t(pc));
        // Masks the low 20 bits: pc 0x55d0c0123456 gives 0x55d0c0100000.
        d.integer("object_addr", int64_t(pc & ~0xFFFFFull));
        d.string("object_name", "libquave-component-" + std::to_string(f % 17) + ".so.1");
        // The symbol address lies up to 511 bytes below the instruction address.
        d.integer("symbol_addr", int64_t(pc - next() % 512));
        d.string("symbol_name", kSymbols[f % 6]);
        if (f % 10 == 0) d.real("sample_weight", double(next() % 100000) / 1000.0);
        d.end();
      }
      d.end();
      d.integer("skipped", 0);
      d.end();
      d.end();
    }
    // These three close the threads array, the crash object and the top-level object, leaving
    // every begin in the stream matched by an end.
    d.end();
    d.end();
    d.end();
    return d.elements;
  }();
  return elements;
}

// ---- Writers replaying the element stream ----------------------------------------------------

int appendToString(const char* data, int length, void* userData) {
  // Output sink for our encoder: appends each chunk to the string given as userData and reports
  // success for every chunk.
  static_cast<std::string*>(userData)->append(data, length);
  return FRJSON_OK;
}

// Replays the stream through our encoder, passing an empty name as nullptr.
void writeOurs(const std::vector<Element>& elements, std::string* out) {
  FRJSONEncodeContext ctx;
  frjson_beginEncode(&ctx, false, appendToString, out);
  for (const Element& e : elements) {
    const char* name = e.name.empty() ? nullptr : e.name.c_str();
    switch (e.kind) {
      case Element::BeginObject:
        frjson_beginObject(&ctx, name);
        break;
      case Element::BeginArray:
        frjson_beginArray(&ctx, name);
        break;
      case Element::End:
        frjson_endContainer(&ctx);
        break;
      case Element::Integer:
        frjson_addIntegerElement(&ctx, name, e.integer);
        break;
      case Element::Real:
        frjson_addFloatingPointElement(&ctx, name, e.real);
        break;
      case Element::String:
        frjson_addStringElement(&ctx, name, e.text.data(), int(e.text.size()));
        break;
      case Element::Bool:
        frjson_addBooleanElement(&ctx, name, e.integer != 0);
        break;
      case Element::Null:
        frjson_addNullElement(&ctx, name);
        break;
    }
  }
  frjson_endEncode(&ctx);
}

template <typename Writer>
void writeRapid(const std::vector<Element>& elements, Writer& w) {
  for (const Element& e : elements) {
    // A named element gets its key first; array elements and the top level have empty names and
    // get none.
    if (!e.name.empty()) w.Key(e.name.data(), rapidjson::SizeType(e.name.size()));
    switch (e.kind) {
      case Element::BeginObject:
        w.StartObject();
        break;
      case Element::BeginArray:
        w.StartArray();
        break;
      case Element::End:
        // The stream does not say which kind it closes; the writer knows, as ours does.
        w.EndObject();
        break;
      case Element::Integer:
        w.Int64(e.integer);
        break;
      case Element::Real:
        w.Double(e.real);
        break;
      case Element::String:
        w.String(e.text.data(), rapidjson::SizeType(e.text.size()));
        break;
      case Element::Bool:
        w.Bool(e.integer != 0);
        break;
      case Element::Null:
        w.Null();
        break;
    }
  }
}

// RapidJSON's writer must be told whether it closes an array or an object: a writer that tracks
// the kinds (as our encoder does itself) and forwards the right call.
class RapidWriter : public rapidjson::Writer<rapidjson::StringBuffer> {
 public:
  using Base = rapidjson::Writer<rapidjson::StringBuffer>;
  explicit RapidWriter(rapidjson::StringBuffer& b) : Base(b) {}
  bool StartObject() {
    kinds_.push_back(true);
    return Base::StartObject();
  }
  bool StartArray() {
    kinds_.push_back(false);
    return Base::StartArray();
  }
  // writeRapid calls this for every End element. It pops the innermost kind and closes it as an
  // object or an array. These methods hide the base's rather than override them, which is enough
  // because writeRapid is instantiated with RapidWriter and calls them on that type.
  bool EndObject() {
    bool isObject = kinds_.back();
    kinds_.pop_back();
    return isObject ? Base::EndObject() : Base::EndArray();
  }

 private:
  // One entry per open container, innermost last: true for an object, false for an array.
  std::vector<bool> kinds_;
};

const std::string& reportText() {
  // Our encoder's text of the element stream, made once. Its size is the byte figure of every
  // benchmark, RapidJSON's included, and it is the input of all decoders.
  static const std::string text = [] {
    std::string out;
    writeOurs(reportElements(), &out);
    return out;
  }();
  return text;
}

// ---- Encoders --------------------------------------------------------------------------------

void BM_Encode_FRJSON(benchmark::State& state) {
  const auto& elements = reportElements();
  std::string out;
  // Reserved beyond the document's size so appends don't reallocate inside the timed loop; clear
  // keeps the capacity.
  out.reserve(reportText().size() + 4096);
  for (auto _ : state) {
    out.clear();
    writeOurs(elements, &out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counted in bytes of the document, so encoder throughputs compare directly with decoder ones.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reportText().size()));
  state.counters["document_bytes"] = double(reportText().size());
}
BENCHMARK(BM_Encode_FRJSON);

void BM_Encode_RapidJSONWriter(benchmark::State& state) {
  const auto& elements = reportElements();
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    buffer.Clear();
    // A new writer each round, because a RapidJSON writer completes one document, and so that its
    // kinds_ start empty.
    RapidWriter w(buffer);
    writeRapid(elements, w);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  // RapidJSON's figure uses our document's size as well, so the two encoders are set against the
  // same byte count.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reportText().size()));
}
BENCHMARK(BM_Encode_RapidJSONWriter);

// ---- Decoders with callbacks that do nothing -------------------------------------------------

int noName(const char*, void*) {
  // Shared by the three callbacks that receive only a name and the user data.
  return 0;
}
// Every callback does nothing and returns 0, so the time measured is the decoder's own.
const FRJSONDecodeCallbacks kNoOp = {
    [](const char*, bool, void*) { return 0; },
    [](const char*, double, void*) { return 0; },
    [](const char*, int64_t, void*) { return 0; },
    noName,
    [](const char*, const char*, void*) { return 0; },
    noName,
    noName,
    [](void*) { return 0; },
    [](void*) { return 0; },
};

void BM_Decode_FRJSON(benchmark::State& state) {
  const std::string& text = reportText();
  std::vector<char> buffer(10001);
  for (auto _ : state) {
    int rc = frjson_decode(text.data(), int(text.size()), buffer.data(), int(buffer.size()), &kNoOp,
                           nullptr, nullptr);
    // A nonzero return is taken as failure and marks the run as errored.
    if (rc != 0) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Decode_FRJSON);

void BM_Decode_RapidJSONSAX(benchmark::State& state) {
  const std::string& text = reportText();
  // RapidJSON's base handler accepts every event and does nothing with it, matching kNoOp.
  rapidjson::BaseReaderHandler<> handler;
  for (auto _ : state) {
    // A parse consumes the stream, so reader and stream are made anew each round.
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.c_str());
    if (!reader.Parse(stream, handler)) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Decode_RapidJSONSAX);

// ---- Object layer ----------------------------------------------------------------------------

void BM_ObjectDecode_FRJSONCodec(benchmark::State& state) {
  const std::string& text = reportText();
  for (auto _ : state) {
    fnd::Value v = FRJSONCodec::decode(text.data(), text.size(), 0, nullptr);
    // A decode that doesn't yield a dictionary is reported as a failure.
    if (!v.isDictionary()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ObjectDecode_FRJSONCodec);

void BM_ObjectEncode_FRJSONCodec(benchmark::State& state) {
  const std::string& text = reportText();
  // Decoded once before timing, so the loop measures encoding only.
  fnd::Value v = FRJSONCodec::decode(text.data(), text.size(), 0, nullptr);
  for (auto _ : state) {
    fnd::Value data = FRJSONCodec::encode(v, 0, nullptr);
    // Encoding must give data; anything else fails the run.
    if (!data.isData()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ObjectEncode_FRJSONCodec);

void BM_ObjectDecode_RapidJSONDocument(benchmark::State& state) {
  const std::string& text = reportText();
  for (auto _ : state) {
    rapidjson::Document doc;
    // Parsed with the length given, like our decoder.
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ObjectDecode_RapidJSONDocument);

void BM_ObjectEncode_RapidJSONDocument(benchmark::State& state) {
  const std::string& text = reportText();
  rapidjson::Document doc;
  // Parsed once before timing; each round, a fresh writer walks the document into the cleared
  // buffer.
  doc.Parse(text.c_str(), text.size());
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    doc.Accept(w);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ObjectEncode_RapidJSONDocument);

}  // namespace

BENCHMARK_MAIN();
