// Read-time naming of stored reports' frames (see the header). Normal-time code.
#include "FRCrash/Recording/Symbolication/FRCrashReportSymbolicator.h"

#include <map>
#include <string>

#include "FRCrash/Recording/Symbolication/FRSymbolicator.h"

namespace {

struct RecordedImage {
  uint64_t end = 0;  // one past the last address of its code
  FRSymbolicatorImage image;
};

// The report's images by their load address.
using ImageMap = std::map<uint64_t, RecordedImage>;

ImageMap imagesOf(const fnd::Value& binaryImages) {
  ImageMap images;
  for (const fnd::Value& entry : binaryImages.elements()) {
    if (!entry.isDictionary()) continue;
    uint64_t address = uint64_t(entry["image_addr"].integerValue());
    const std::string& path = entry["name"].string();
    const std::string& uuid = entry["uuid"].string();
    if (address == 0 || path.empty() || uuid.empty()) continue;
    RecordedImage recorded;
    recorded.end = address + uint64_t(entry["image_size"].integerValue());
    recorded.image = FRSymbolicatorImage{path, uuid, address};
    images[address] = std::move(recorded);
  }
  return images;
}

const FRSymbolicatorImage* imageOfFrame(const ImageMap& images, const fnd::Value& frame,
                                        uint64_t address) {
  // The crash recorded the image it found the frame in; frames it could not place are placed by
  // the images' address ranges.
  if (frame.contains("object_addr")) {
    auto found = images.find(uint64_t(frame["object_addr"].integerValue()));
    if (found != images.end()) return &found->second.image;
  }
  auto after = images.upper_bound(address);
  if (after == images.begin()) return nullptr;
  const RecordedImage& candidate = std::prev(after)->second;
  return address < candidate.end ? &candidate.image : nullptr;
}

void setLocation(fnd::Value& object, const std::optional<FRSourceLocation>& location) {
  if (!location || location->file.empty()) return;
  object.set("source_file", location->file);
  object.set("source_line", location->line);
  if (location->column > 0) object.set("source_column", location->column);
}

// The first frame of a thread stopped by the crash is its instruction pointer: looked up where it
// is. Every other frame, and every frame of a backtrace taken by the crashing code itself (a C++
// exception, a user-reported one), is a return address: the call is the instruction before it.
bool firstFrameIsInstructionPointer(const fnd::Value& thread, const std::string& errorType) {
  if (!thread["crashed"].boolValue()) return true;
  return errorType != "cpp_exception" && errorType != "user" && errorType != "nsexception";
}

}  // namespace

FRCrashReportSymbolicator::FRCrashReportSymbolicator(std::string debugDirectory)
    : symbolicator_(std::make_unique<FRSymbolicator>(std::move(debugDirectory))) {}

FRCrashReportSymbolicator::~FRCrashReportSymbolicator() = default;

void FRCrashReportSymbolicator::symbolicateReport(fnd::Value report) {
  if (!report.isDictionary()) return;
  fnd::Value recrash = report["recrash_report"];
  if (recrash.isDictionary()) symbolicateReport(recrash);

  // A report written while handling a crash lists no images of its own: they are those of the
  // report it wraps, from the same process.
  fnd::Value binaryImages = report["binary_images"];
  if (!binaryImages.isArray() && recrash.isDictionary()) binaryImages = recrash["binary_images"];
  if (!binaryImages.isArray()) return;
  ImageMap images = imagesOf(binaryImages);
  if (images.empty()) return;

  fnd::Value crash = report["crash"];
  if (!crash.isDictionary()) return;
  std::string errorType = crash["error"]["type"].string();

  std::vector<fnd::Value> threads;
  fnd::Value allThreads = crash["threads"];
  if (allThreads.isArray()) threads = allThreads.elements();
  if (crash["crashed_thread"].isDictionary()) threads.push_back(crash["crashed_thread"]);

  for (const fnd::Value& thread : threads) {
    if (!thread.isDictionary()) continue;
    bool exactFirst = firstFrameIsInstructionPointer(thread, errorType);
    fnd::Value contents = thread["backtrace"]["contents"];
    if (!contents.isArray()) continue;
    const std::vector<fnd::Value>& frames = contents.elements();
    for (size_t i = 0; i < frames.size(); i++) {
      fnd::Value frame = frames[i];
      if (!frame.isDictionary() || !frame.isMutable() || !frame.contains("instruction_addr")) {
        continue;
      }
      uint64_t address = uint64_t(frame["instruction_addr"].integerValue());
      const FRSymbolicatorImage* image = imageOfFrame(images, frame, address);
      if (image == nullptr) continue;
      std::optional<FRSymbolicatedFrame> named =
          symbolicator_->symbolicate(*image, address, i == 0 && exactFirst, true);
      if (!named) continue;
      frame.set("symbolicated_name", named->demangledName);
      frame.set("symbolicated_addr", named->symbolAddress);
      setLocation(frame, named->location);
      if (!named->inlinedFrames.empty()) {
        fnd::Value inlined = fnd::Value::array();
        for (const FRInlinedFrame& call : named->inlinedFrames) {
          fnd::Value entry = fnd::Value::dictionary({{"symbolicated_name", call.demangledName}});
          setLocation(entry, call.location);
          inlined.append(entry);
        }
        frame.set("inlined", inlined);
      }
    }
  }
}

extern "C" void frcrash_symbolicateReports(fnd::Value* reports) {
  if (reports == nullptr) return;
  FRCrashReportSymbolicator symbolicator;
  if (reports->isArray()) {
    for (const fnd::Value& report : reports->elements()) symbolicator.symbolicateReport(report);
  } else {
    symbolicator.symbolicateReport(*reports);
  }
}
