// The crash report writer. Crash-time code: no allocation, no locks, async-signal-safe calls only;
// every buffer is on the stack except the recrash report's temporary name, which is static.
#include "FRCrash/Recording/FRCrashReport.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "FRCrash/Recording/FRCrashCachedDataSnapshot.h"
#include "FRCrash/Recording/FRCrashReportMemory.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_Signal.h"
#include "FRCrash/Recording/Tools/FRCPU.h"
#include "FRCrash/Recording/Tools/FRDynamicLinker.h"
#include "FRCrash/Recording/Tools/FRFileUtils.h"
#include "FRCrash/Recording/Tools/FRJSONCodec.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRMach.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRMemory.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"
#include "FRCrash/Recording/Tools/FRThread.h"

namespace {

constexpr const char* kReportVersion = "3.2.0";
constexpr int kWriteBufferSize = 1024;
constexpr int kMaxBacktraceDepth = 150;
// The stack window around the stack pointer, in words: the side already pushed and the side not
// yet used.
constexpr int kStackWordsPushed = 20;
constexpr int kStackWordsNotPushed = 10;
constexpr int kStackWindowSize = (kStackWordsPushed + kStackWordsNotPushed) * 8;

FRCrashReportConfiguration g_configuration;

// The recrash report's temporary name: the report path with ".old" in place of ".json".
char g_tempReportPath[500];

// What the writer table keeps besides the encoder, so that user code in the crash-notify callback
// cannot make the report unreadable: an element that cannot be written (no name inside an object,
// nesting too deep) is left out together with everything added to it until its end, a data
// element left open is closed by the next element, and the callback can neither close the
// sections around it nor leave its own containers open.
struct WriterState {
  // Containers that could not be opened and are not closed yet: everything inside is left out.
  int skipDepth;
  // While the callback runs: the encoder level and skip depth at which it started, below which
  // it cannot end containers.
  int floorLevel;
  int floorSkipDepth;
  // A data element begun and not yet ended.
  bool dataOpen;
};

// One report file being written: the buffered file writer with its stack buffer, the JSON encoder,
// the writer table over them and the table's state. It lives on the writing thread's stack and
// must not move while the report is written: the writer table and the encoder point into it.
struct ReportFile {
  char writeBuffer[kWriteBufferSize];
  FRBufferedWriter bufferedWriter;
  FRJSONEncodeContext jsonContext;
  FRCrashReportWriter writer;
  WriterState state;
};

FRJSONEncodeContext* jsonContext(const FRCrashReportWriter* writer) {
  return static_cast<FRJSONEncodeContext*>(writer->context);
}

// The report file of a writer table, found through the encoder it writes to (so that a copy of the
// table that user code made still finds it).
ReportFile* reportFile(const FRCrashReportWriter* writer) {
  return reinterpret_cast<ReportFile*>(reinterpret_cast<char*>(writer->context) -
                                       offsetof(ReportFile, jsonContext));
}

WriterState* writerState(const FRCrashReportWriter* writer) {
  return &reportFile(writer)->state;
}

bool insideObject(const FRJSONEncodeContext* context) {
  int level = context->containerLevel;
  return level > 0 && level < FRJSON_MAX_CONTAINER_LEVELS && context->isObject[level];
}

void closeOpenData(const FRCrashReportWriter* writer) {
  WriterState* state = writerState(writer);
  if (state->dataOpen) {
    state->dataOpen = false;
    frjson_endDataElement(jsonContext(writer));
  }
}

// Whether an element can be written here: not inside a container that was left out, and named
// when it goes into an object (the encoder would write the separator before refusing a nameless
// member, and the document would not read back). Closes a data element left open first.
bool canWrite(const FRCrashReportWriter* writer, const char* name) {
  closeOpenData(writer);
  if (writerState(writer)->skipDepth > 0) return false;
  if (name == nullptr && insideObject(jsonContext(writer))) {
    FRLOG_ERROR("A report element without a name inside an object is left out");
    return false;
  }
  return true;
}

// After an embedded JSON text: with closeLastContainer set nothing it opened stays open; clear,
// exactly its top-level container does, as the caller expects, so that the caller's end closes it.
// When that container could not be written, the caller's members and end go with it.
void settleEmbeddedJSON(const FRCrashReportWriter* writer, int entryLevel,
                        bool closeLastContainer) {
  FRJSONEncodeContext* context = jsonContext(writer);
  int keepOpen = closeLastContainer ? entryLevel : entryLevel + 1;
  while (context->containerLevel > keepOpen) {
    if (frjson_endContainer(context) != FRJSON_OK) break;
  }
  if (context->containerLevel < keepOpen) writerState(writer)->skipDepth++;
}

// ---- The writer table ------------------------------------------------------------------------

void addBooleanElement(const FRCrashReportWriter* writer, const char* name, bool value) {
  if (canWrite(writer, name)) frjson_addBooleanElement(jsonContext(writer), name, value);
}

void addFloatingPointElement(const FRCrashReportWriter* writer, const char* name, double value) {
  if (canWrite(writer, name)) frjson_addFloatingPointElement(jsonContext(writer), name, value);
}

void addIntegerElement(const FRCrashReportWriter* writer, const char* name, int64_t value) {
  if (canWrite(writer, name)) frjson_addIntegerElement(jsonContext(writer), name, value);
}

void addUIntegerElement(const FRCrashReportWriter* writer, const char* name, uint64_t value) {
  if (canWrite(writer, name)) {
    frjson_addIntegerElement(jsonContext(writer), name, static_cast<int64_t>(value));
  }
}

void addStringElement(const FRCrashReportWriter* writer, const char* name, const char* value) {
  if (canWrite(writer, name)) {
    frjson_addStringElement(jsonContext(writer), name, value, FRJSON_SIZE_AUTOMATIC);
  }
}

void addTextFileElement(const FRCrashReportWriter* writer, const char* name, const char* filePath) {
  if (!canWrite(writer, name)) return;
  int fd;
  do {
    fd = filePath != nullptr ? open(filePath, O_RDONLY | O_CLOEXEC) : (errno = ENOENT, -1);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    FRLOG_ERROR("Could not open file %s: %s", filePath, frfmt_errorText(errno));
    return;
  }
  // The closing quote only for a string that was begun: a lone quote would end the document's
  // reading.
  if (frjson_beginStringElement(jsonContext(writer), name) != FRJSON_OK) {
    FRLOG_ERROR("Could not start string element");
    close(fd);
    return;
  }
  char buffer[512];
  for (;;) {
    ssize_t bytesRead = read(fd, buffer, sizeof(buffer));
    if (bytesRead < 0 && errno == EINTR) continue;
    if (bytesRead <= 0) break;
    if (frjson_appendStringElement(jsonContext(writer), buffer, int(bytesRead)) != FRJSON_OK) {
      FRLOG_ERROR("Could not append string element");
      break;
    }
  }
  frjson_endStringElement(jsonContext(writer));
  close(fd);
}

void addTextFileLinesElement(const FRCrashReportWriter* writer, const char* name,
                             const char* filePath) {
  if (!canWrite(writer, name) || filePath == nullptr) return;
  char readBuffer[1024];
  FRBufferedReader reader;
  if (!frfu_openBufferedReader(&reader, filePath, readBuffer, sizeof(readBuffer))) {
    return;
  }
  FRJSONEncodeContext* context = jsonContext(writer);
  int entryLevel = context->containerLevel;
  frjson_beginArray(context, name);
  if (context->containerLevel > entryLevel) {
    for (;;) {
      char line[1024];
      int length = sizeof(line);
      frfu_readBufferedReaderUntilChar(&reader, '\n', line, &length);
      if (length <= 0) break;
      if (line[length - 1] == '\n') length--;
      frjson_addStringElement(context, nullptr, line, length);
    }
    frjson_endContainer(context);
  }
  frfu_closeBufferedReader(&reader);
}

void addJSONFileElement(const FRCrashReportWriter* writer, const char* name, const char* filePath,
                        bool closeLastContainer) {
  if (!canWrite(writer, name)) {
    if (!closeLastContainer) writerState(writer)->skipDepth++;
    return;
  }
  // A file cut short is the usual case here (a report interrupted by a second crash): what could
  // be read stays, with its containers closed when asked.
  int entryLevel = jsonContext(writer)->containerLevel;
  frjson_addJSONFromFile(jsonContext(writer), name, filePath, closeLastContainer);
  settleEmbeddedJSON(writer, entryLevel, closeLastContainer);
}

void addDataElement(const FRCrashReportWriter* writer, const char* name, const char* value,
                    int length) {
  if (canWrite(writer, name)) frjson_addDataElement(jsonContext(writer), name, value, length);
}

void beginDataElement(const FRCrashReportWriter* writer, const char* name) {
  if (canWrite(writer, name)) {
    writerState(writer)->dataOpen = frjson_beginDataElement(jsonContext(writer), name) == FRJSON_OK;
  }
}

// Appends and ends belong to a data element that was begun; without one they write nothing.
void appendDataElement(const FRCrashReportWriter* writer, const char* value, int length) {
  if (writerState(writer)->dataOpen) frjson_appendDataElement(jsonContext(writer), value, length);
}

void endDataElement(const FRCrashReportWriter* writer) {
  closeOpenData(writer);
}

void addUUIDElement(const FRCrashReportWriter* writer, const char* name,
                    const unsigned char* value) {
  if (!canWrite(writer, name)) return;
  if (value == nullptr) {
    frjson_addNullElement(jsonContext(writer), name);
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  char text[37];
  int out = 0;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[out++] = '-';
    text[out++] = kHex[value[i] >> 4];
    text[out++] = kHex[value[i] & 15];
  }
  text[out] = '\0';
  frjson_addStringElement(jsonContext(writer), name, text, out);
}

void addJSONElement(const FRCrashReportWriter* writer, const char* name, const char* jsonElement,
                    bool closeLastContainer) {
  if (!canWrite(writer, name)) {
    if (!closeLastContainer) writerState(writer)->skipDepth++;
    return;
  }
  FRJSONEncodeContext* context = jsonContext(writer);
  int entryLevel = context->containerLevel;
  if (jsonElement == nullptr) {
    // No text: null, as for a string; an open container asked for is left out with its members.
    frjson_addNullElement(context, name);
    settleEmbeddedJSON(writer, entryLevel, closeLastContainer);
    return;
  }
  int rc = frjson_addJSONElement(context, name, jsonElement, int(strlen(jsonElement)),
                                 closeLastContainer);
  if (rc == FRJSON_OK) {
    settleEmbeddedJSON(writer, entryLevel, closeLastContainer);
    return;
  }
  // Whatever was re-encoded before the failure stays; its containers are closed so that the
  // error object lands beside it, and that object then takes the place of the text's own
  // container: left open when the caller goes on adding members to it.
  while (context->containerLevel > entryLevel) {
    if (frjson_endContainer(context) != FRJSON_OK) break;
  }
  char errorBuffer[100];
  frfmt_format(errorBuffer, sizeof(errorBuffer), "Invalid JSON data: %s",
               frjson_stringForError(rc));
  writer->beginObject(writer, name);
  writer->addStringElement(writer, "error", errorBuffer);
  writer->addStringElement(writer, "json_data", jsonElement);
  if (closeLastContainer) writer->endContainer(writer);
}

void beginContainer(const FRCrashReportWriter* writer, const char* name, bool isObject) {
  WriterState* state = writerState(writer);
  if (!canWrite(writer, name)) {
    state->skipDepth++;
    return;
  }
  FRJSONEncodeContext* context = jsonContext(writer);
  int level = context->containerLevel;
  if (isObject) {
    frjson_beginObject(context, name);
  } else {
    frjson_beginArray(context, name);
  }
  // Not opened (nested too deep): left out with its contents, and its end with it.
  if (context->containerLevel == level) state->skipDepth++;
}

void beginObject(const FRCrashReportWriter* writer, const char* name) {
  beginContainer(writer, name, true);
}

void beginArray(const FRCrashReportWriter* writer, const char* name) {
  beginContainer(writer, name, false);
}

void endContainer(const FRCrashReportWriter* writer) {
  closeOpenData(writer);
  WriterState* state = writerState(writer);
  if (state->skipDepth > state->floorSkipDepth) {
    state->skipDepth--;
    return;
  }
  // An end with nothing of the caller's own open would close the sections around the callback.
  if (jsonContext(writer)->containerLevel > state->floorLevel) {
    frjson_endContainer(jsonContext(writer));
  }
}

// Runs the crash-notify callback with the writer, and afterwards closes whatever the callback left
// open, so that the report goes on where it stood when the callback began.
void callUserSectionCallback(const FRCrashReportWriter* writer, FRReportWriteCallback callback) {
  WriterState* state = writerState(writer);
  FRJSONEncodeContext* context = jsonContext(writer);
  state->floorLevel = context->containerLevel;
  state->floorSkipDepth = state->skipDepth;
  callback(writer);
  closeOpenData(writer);
  state->skipDepth = state->floorSkipDepth;
  while (context->containerLevel > state->floorLevel) {
    if (frjson_endContainer(context) != FRJSON_OK) break;
  }
  state->floorLevel = 0;
  state->floorSkipDepth = 0;
}

void prepareReportWriter(FRCrashReportWriter* writer, FRJSONEncodeContext* context) {
  writer->addBooleanElement = addBooleanElement;
  writer->addFloatingPointElement = addFloatingPointElement;
  writer->addIntegerElement = addIntegerElement;
  writer->addUIntegerElement = addUIntegerElement;
  writer->addStringElement = addStringElement;
  writer->addTextFileElement = addTextFileElement;
  writer->addTextFileLinesElement = addTextFileLinesElement;
  writer->addJSONFileElement = addJSONFileElement;
  writer->addDataElement = addDataElement;
  writer->beginDataElement = beginDataElement;
  writer->appendDataElement = appendDataElement;
  writer->endDataElement = endDataElement;
  writer->addUUIDElement = addUUIDElement;
  writer->addJSONElement = addJSONElement;
  writer->beginObject = beginObject;
  writer->beginArray = beginArray;
  writer->endContainer = endContainer;
  writer->context = context;
}

int addJSONData(const char* data, int length, void* userData) {
  bool success = frfu_writeBufferedWriter(static_cast<FRBufferedWriter*>(userData), data, length);
  return success ? FRJSON_OK : FRJSON_ERROR_CANNOT_ADD_DATA;
}

// ---- Memory introspection --------------------------------------------------------------------

// The one place where memory objects enter the report (the value of "referenced_object" and the
// members of "notable_addresses"); FRCrashReportMemory.h describes them.
void writeMemoryContents(const FRCrashReportWriter* writer, const char* name, uintptr_t address,
                         bool onlyIfNotable) {
  if (onlyIfNotable) {
    frcrmem_writeIfNotable(writer, name, address);
  } else {
    frcrmem_writeMemoryObject(writer, name, address);
  }
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first "0x" directly followed by a hexadecimal digit, and the digits after it.
bool addressInText(const char* text, uintptr_t* address) {
  if (text == nullptr) return false;
  for (const char* p = strstr(text, "0x"); p != nullptr; p = strstr(p + 1, "0x")) {
    if (hexDigitValue(p[2]) < 0) continue;
    uintptr_t value = 0;
    for (const char* digit = p + 2; hexDigitValue(*digit) >= 0; digit++) {
      value = (value << 4) | uintptr_t(hexDigitValue(*digit));
    }
    *address = value;
    return true;
  }
  return false;
}

void writeAddressReferencedByText(const FRCrashReportWriter* writer, const char* name,
                                  const char* text) {
  uintptr_t address = 0;
  if (addressInText(text, &address)) {
    writeMemoryContents(writer, name, address, false);
  }
}

// ---- Threads ---------------------------------------------------------------------------------

// Registers are written only when they were really read from the thread: a thread that could not
// be stopped has none (at most the stack pointer and instruction address the kernel tells of a
// thread blocked in a system call), and zeros would pass for a real state.
bool hasRegisters(const FRMachineContext* machineContext) {
  return frmc_canHaveCPUState(machineContext) && frmc_hasRegisters(machineContext);
}

const char* registerName(const char* name, int index, char* buffer, int bufferLength) {
  if (name != nullptr) return name;
  frfmt_format(buffer, bufferLength, "r%d", index);
  return buffer;
}

void writeBacktrace(const FRCrashReportWriter* writer, const char* name, FRStackCursor* cursor) {
  writer->beginObject(writer, name);
  writer->beginArray(writer, "contents");
  while (cursor->advanceCursor(cursor)) {
    writer->beginObject(writer, nullptr);
    if (cursor->symbolicate(cursor)) {
      if (cursor->stackEntry.imageName != nullptr) {
        writer->addStringElement(writer, "object_name",
                                 frdl_lastPathEntry(cursor->stackEntry.imageName));
      }
      writer->addUIntegerElement(writer, "object_addr", cursor->stackEntry.imageAddress);
      if (cursor->stackEntry.symbolName != nullptr) {
        writer->addStringElement(writer, "symbol_name", cursor->stackEntry.symbolName);
      }
      writer->addUIntegerElement(writer, "symbol_addr", cursor->stackEntry.symbolAddress);
    }
    writer->addUIntegerElement(writer, "instruction_addr", cursor->stackEntry.address);
    // A return address that only a scan of the stack found: likely, not proven.
    if (cursor->stackEntry.foundByStackScan) writer->addStringElement(writer, "trust", "scan");
    writer->endContainer(writer);
  }
  writer->endContainer(writer);
  writer->addIntegerElement(writer, "skipped", 0);
  writer->endContainer(writer);
}

void writeRegisters(const FRCrashReportWriter* writer, const char* name,
                    const FRMachineContext* machineContext) {
  char nameBuffer[30];
  writer->beginObject(writer, name);
  writer->beginObject(writer, "basic");
  for (int i = 0, count = frcpu_numRegisters(); i < count; i++) {
    writer->addUIntegerElement(
        writer, registerName(frcpu_registerName(i), i, nameBuffer, sizeof(nameBuffer)),
        frcpu_registerValue(machineContext, i));
  }
  writer->endContainer(writer);
  if (frmc_hasValidExceptionRegisters(machineContext)) {
    writer->beginObject(writer, "exception");
    for (int i = 0, count = frcpu_numExceptionRegisters(); i < count; i++) {
      writer->addUIntegerElement(
          writer, registerName(frcpu_exceptionRegisterName(i), i, nameBuffer, sizeof(nameBuffer)),
          frcpu_exceptionRegisterValue(machineContext, i));
    }
    writer->endContainer(writer);
  }
  writer->endContainer(writer);
}

// The ends of the stack window: twenty words on the side already pushed, ten on the other.
void stackWindow(uintptr_t stackPointer, uintptr_t* low, uintptr_t* high) {
  int direction = frcpu_stackGrowDirection();
  uintptr_t pushedSide = uintptr_t(kStackWordsPushed * 8);
  uintptr_t freeSide = uintptr_t(kStackWordsNotPushed * 8);
  if (direction < 0) {
    *low = stackPointer >= freeSide ? stackPointer - freeSide : 0;
    *high = stackPointer + pushedSide;
  } else {
    *low = stackPointer >= pushedSide ? stackPointer - pushedSide : 0;
    *high = stackPointer + freeSide;
  }
}

void writeStackContents(const FRCrashReportWriter* writer, const char* name,
                        const FRMachineContext* machineContext, bool isStackOverflow) {
  uintptr_t stackPointer = frcpu_stackPointer(machineContext);
  if (stackPointer == 0) return;
  uintptr_t low = 0;
  uintptr_t high = 0;
  stackWindow(stackPointer, &low, &high);
  writer->beginObject(writer, name);
  writer->addStringElement(writer, "grow_direction", frcpu_stackGrowDirection() > 0 ? "+" : "-");
  writer->addUIntegerElement(writer, "dump_start", low);
  writer->addUIntegerElement(writer, "dump_end", high);
  writer->addUIntegerElement(writer, "stack_pointer", stackPointer);
  writer->addBooleanElement(writer, "overflow", isStackOverflow);
  char stackBuffer[kStackWindowSize];
  int length = int(high - low);
  if (frmem_copySafely(reinterpret_cast<const void*>(low), stackBuffer, length)) {
    writer->addDataElement(writer, "contents", stackBuffer, length);
  } else {
    writer->addStringElement(writer, "error", "Stack contents not accessible");
  }
  writer->endContainer(writer);
}

void writeNotableAddresses(const FRCrashReportWriter* writer, const char* name,
                           const FRMachineContext* machineContext) {
  writer->beginObject(writer, name);
  char nameBuffer[30];
  for (int i = 0, count = frcpu_numRegisters(); i < count; i++) {
    writeMemoryContents(writer,
                        registerName(frcpu_registerName(i), i, nameBuffer, sizeof(nameBuffer)),
                        uintptr_t(frcpu_registerValue(machineContext, i)), true);
  }
  uintptr_t stackPointer = frcpu_stackPointer(machineContext);
  if (stackPointer != 0) {
    uintptr_t low = 0;
    uintptr_t high = 0;
    stackWindow(stackPointer, &low, &high);
    for (uintptr_t word = low; word + sizeof(uintptr_t) <= high; word += sizeof(uintptr_t)) {
      uintptr_t value = 0;
      if (!frmem_copySafely(reinterpret_cast<const void*>(word), &value, sizeof(value))) {
        continue;
      }
      frfmt_format(nameBuffer, sizeof(nameBuffer), "stack@%p", reinterpret_cast<void*>(word));
      writeMemoryContents(writer, nameBuffer, value, true);
    }
  }
  writer->endContainer(writer);
}

void writeThread(const FRCrashReportWriter* writer, const char* name,
                 const FRCrash_MonitorContext* crash, const FRMachineContext* machineContext,
                 int threadIndex, bool shouldWriteNotableAddresses) {
  bool isCrashedThread = frmc_isCrashedContext(machineContext);
  thread_t thread = frmc_getThreadFromContext(machineContext);

  FRStackCursor stackCursor;
  if (isCrashedThread && crash->stackCursor != nullptr) {
    // A copy, walked from its start whatever the monitors did with the original.
    stackCursor = *crash->stackCursor;
    stackCursor.resetCursor(&stackCursor);
  } else {
    frsc_initWithMachineContext(&stackCursor, kMaxBacktraceDepth, machineContext);
  }

  writer->beginObject(writer, name);
  writeBacktrace(writer, "backtrace", &stackCursor);
  if (hasRegisters(machineContext)) {
    writeRegisters(writer, "registers", machineContext);
  }
  writer->addIntegerElement(writer, "index", threadIndex);
  char threadNameBuffer[FRCCD_THREAD_NAME_LENGTH];
  const char* threadName = frccd_readThreadName(thread, threadNameBuffer, sizeof(threadNameBuffer));
  if (threadName != nullptr) {
    writer->addStringElement(writer, "name", threadName);
  }
  const char* queueName = frccd_getQueueName(thread);
  if (queueName != nullptr) {
    writer->addStringElement(writer, "dispatch_queue", queueName);
  }
  writer->addBooleanElement(writer, "crashed", isCrashedThread);
  writer->addBooleanElement(writer, "current_thread", thread == frthread_self());
  if (isCrashedThread) {
    writeStackContents(writer, "stack", machineContext, stackCursor.state.hasGivenUp);
    if (shouldWriteNotableAddresses) {
      writeNotableAddresses(writer, "notable_addresses", machineContext);
    }
  }
  writer->endContainer(writer);
}

void writeAllThreads(const FRCrashReportWriter* writer, const char* name,
                     const FRCrash_MonitorContext* crash, bool writeNotableAddresses) {
  const FRMachineContext* crashedContext = crash->offendingMachineContext;
  if (crashedContext == nullptr) {
    writer->beginArray(writer, name);
    writer->endContainer(writer);
    return;
  }
  thread_t offendingThread = frmc_getThreadFromContext(crashedContext);
  int threadCount = frmc_getThreadCount(crashedContext);
  FRMachineContext machineContext;

  writer->beginArray(writer, name);
  for (int i = 0; i < threadCount; i++) {
    thread_t thread = frmc_getThreadAtIndex(crashedContext, i);
    if (thread == offendingThread) {
      writeThread(writer, nullptr, crash, crashedContext, i, writeNotableAddresses);
    } else {
      frmc_getContextForThread(thread, &machineContext, false);
      writeThread(writer, nullptr, crash, &machineContext, i, writeNotableAddresses);
    }
  }
  // The thread list holds at most FRMC_MAX_THREADS threads; a crashed thread beyond them still
  // belongs in the report, after the others.
  if (frmc_indexOfThread(crashedContext, offendingThread) < 0) {
    writeThread(writer, nullptr, crash, crashedContext, threadCount, writeNotableAddresses);
  }
  writer->endContainer(writer);
}

// ---- Sections --------------------------------------------------------------------------------

void writeReportInfo(const FRCrashReportWriter* writer, const char* name, const char* type,
                     const char* reportID, const char* processName) {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  writer->beginObject(writer, name);
  writer->addStringElement(writer, "version", kReportVersion);
  writer->addStringElement(writer, "id", reportID);
  writer->addStringElement(writer, "process_name", processName);
  writer->addIntegerElement(writer, "timestamp", int64_t(now.tv_sec));
  writer->addStringElement(writer, "type", type);
  writer->endContainer(writer);
}

void writeBinaryImages(const FRCrashReportWriter* writer, const char* name) {
  uint32_t imageCount = frdl_imageCount();
  writer->beginArray(writer, name);
  for (uint32_t i = 0; i < imageCount; i++) {
    FRBinaryImage image;
    if (!frdl_getBinaryImage(int(i), &image)) continue;
    writer->beginObject(writer, nullptr);
    writer->addUIntegerElement(writer, "image_addr", image.address);
    writer->addUIntegerElement(writer, "image_vmaddr", image.vmAddress);
    writer->addUIntegerElement(writer, "image_size", image.size);
    writer->addStringElement(writer, "name", image.name);
    writer->addUUIDElement(writer, "uuid", image.uuid);
    writer->addIntegerElement(writer, "cpu_type", image.cpuType);
    writer->addIntegerElement(writer, "cpu_subtype", image.cpuSubType);
    writer->addUIntegerElement(writer, "major_version", image.majorVersion);
    writer->addUIntegerElement(writer, "minor_version", image.minorVersion);
    writer->addUIntegerElement(writer, "revision_version", image.revisionVersion);
    writer->endContainer(writer);
  }
  writer->endContainer(writer);
}

void writeProcessState(const FRCrashReportWriter* writer, const char* name,
                       const FRCrash_MonitorContext* crash) {
  writer->beginObject(writer, name);
  if (crash->ZombieException.address != 0) {
    writer->beginObject(writer, "last_dealloced_nsexception");
    writer->addUIntegerElement(writer, "address", crash->ZombieException.address);
    writer->addStringElement(writer, "name", crash->ZombieException.name);
    writer->addStringElement(writer, "reason", crash->ZombieException.reason);
    writeAddressReferencedByText(writer, "referenced_object", crash->ZombieException.reason);
    writer->endContainer(writer);
  }
  writer->endContainer(writer);
}

void writeAppStats(const FRCrashReportWriter* writer, const char* name,
                   const FRCrash_MonitorContext* crash) {
  writer->beginObject(writer, name);
  writer->addBooleanElement(writer, "application_active", crash->AppState.applicationIsActive);
  writer->addBooleanElement(writer, "application_in_foreground",
                            crash->AppState.applicationIsInForeground);
  writer->addIntegerElement(writer, "launches_since_last_crash",
                            crash->AppState.launchesSinceLastCrash);
  writer->addIntegerElement(writer, "sessions_since_last_crash",
                            crash->AppState.sessionsSinceLastCrash);
  writer->addFloatingPointElement(writer, "active_time_since_last_crash",
                                  crash->AppState.activeDurationSinceLastCrash);
  writer->addFloatingPointElement(writer, "background_time_since_last_crash",
                                  crash->AppState.backgroundDurationSinceLastCrash);
  writer->addIntegerElement(writer, "sessions_since_launch", crash->AppState.sessionsSinceLaunch);
  writer->addFloatingPointElement(writer, "active_time_since_launch",
                                  crash->AppState.activeDurationSinceLaunch);
  writer->addFloatingPointElement(writer, "background_time_since_launch",
                                  crash->AppState.backgroundDurationSinceLaunch);
  writer->endContainer(writer);
}

void writeSystemInfo(const FRCrashReportWriter* writer, const char* name,
                     const FRCrash_MonitorContext* crash) {
  const auto& system = crash->System;
  writer->beginObject(writer, name);
  writer->addStringElement(writer, "system_name", system.systemName);
  writer->addStringElement(writer, "system_version", system.systemVersion);
  writer->addStringElement(writer, "machine", system.machine);
  writer->addStringElement(writer, "model", system.model);
  writer->addStringElement(writer, "kernel_version", system.kernelVersion);
  writer->addStringElement(writer, "os_version", system.osVersion);
  writer->addBooleanElement(writer, "jailbroken", system.isJailbroken);
  writer->addStringElement(writer, "boot_time", system.bootTime);
  writer->addStringElement(writer, "app_start_time", system.appStartTime);
  writer->addStringElement(writer, "CFBundleExecutablePath", system.executablePath);
  writer->addStringElement(writer, "CFBundleExecutable", system.executableName);
  writer->addStringElement(writer, "CFBundleIdentifier", system.bundleID);
  writer->addStringElement(writer, "CFBundleName", system.bundleName);
  writer->addStringElement(writer, "CFBundleVersion", system.bundleVersion);
  writer->addStringElement(writer, "CFBundleShortVersionString", system.bundleShortVersion);
  writer->addStringElement(writer, "app_uuid", system.appID);
  writer->addStringElement(writer, "cpu_arch", system.cpuArchitecture);
  writer->addIntegerElement(writer, "cpu_type", system.cpuType);
  writer->addIntegerElement(writer, "cpu_subtype", system.cpuSubType);
  writer->addIntegerElement(writer, "binary_cpu_type", system.binaryCPUType);
  writer->addIntegerElement(writer, "binary_cpu_subtype", system.binaryCPUSubType);
  writer->addStringElement(writer, "time_zone", system.timezone);
  writer->addStringElement(writer, "process_name", system.processName);
  writer->addIntegerElement(writer, "process_id", system.processID);
  writer->addIntegerElement(writer, "parent_process_id", system.parentProcessID);
  writer->addStringElement(writer, "device_app_hash", system.deviceAppHash);
  writer->addStringElement(writer, "build_type", system.buildType);
  writer->addIntegerElement(writer, "storage", int64_t(system.storageSize));
  writer->beginObject(writer, "memory");
  writer->addUIntegerElement(writer, "size", system.memorySize);
  writer->addUIntegerElement(writer, "usable", system.usableMemory);
  writer->addUIntegerElement(writer, "free", system.freeMemory);
  writer->endContainer(writer);
  writeAppStats(writer, "application_stats", crash);
  writer->endContainer(writer);
}

void writeError(const FRCrashReportWriter* writer, const char* name,
                const FRCrash_MonitorContext* crash) {
  writer->beginObject(writer, name);

  writer->beginObject(writer, "mach");
  writer->addUIntegerElement(writer, "exception", uint32_t(crash->mach.type));
  const char* exceptionName = frmach_exceptionName(crash->mach.type);
  if (exceptionName != nullptr) {
    writer->addStringElement(writer, "exception_name", exceptionName);
  }
  writer->addUIntegerElement(writer, "code", uint32_t(crash->mach.code));
  const char* codeName =
      crash->mach.code != 0 ? frmach_kernelReturnCodeName(crash->mach.code) : nullptr;
  if (codeName != nullptr) {
    writer->addStringElement(writer, "code_name", codeName);
  }
  writer->addUIntegerElement(writer, "subcode", uint32_t(crash->mach.subcode));
  writer->endContainer(writer);

  writer->beginObject(writer, "signal");
  writer->addUIntegerElement(writer, "signal", uint32_t(crash->signal.signum));
  const char* signalName = frsignal_signalName(crash->signal.signum);
  if (signalName != nullptr) {
    writer->addStringElement(writer, "name", signalName);
  }
  writer->addUIntegerElement(writer, "code", uint32_t(crash->signal.sigcode));
  const char* sigCodeName = frsignal_signalCodeName(crash->signal.signum, crash->signal.sigcode);
  if (sigCodeName != nullptr) {
    writer->addStringElement(writer, "code_name", sigCodeName);
  }
  writer->endContainer(writer);

  writer->addUIntegerElement(writer, "address", crash->faultAddress);
  if (crash->crashReason != nullptr) {
    writer->addStringElement(writer, "reason", crash->crashReason);
  }

  switch (crash->crashType) {
    case FRCrashMonitorTypeMainThreadDeadlock:
      writer->addStringElement(writer, "type", "deadlock");
      break;
    case FRCrashMonitorTypeMachException:
      writer->addStringElement(writer, "type", "mach");
      break;
    case FRCrashMonitorTypeCPPException:
      writer->addStringElement(writer, "type", "cpp_exception");
      writer->beginObject(writer, "cpp_exception");
      writer->addStringElement(writer, "name", crash->CPPException.name);
      writer->endContainer(writer);
      break;
    case FRCrashMonitorTypeNSException:
      writer->addStringElement(writer, "type", "nsexception");
      writer->beginObject(writer, "nsexception");
      writer->addStringElement(writer, "name", crash->NSException.name);
      writeAddressReferencedByText(writer, "referenced_object", crash->crashReason);
      writer->endContainer(writer);
      break;
    case FRCrashMonitorTypeSignal:
      writer->addStringElement(writer, "type", "signal");
      break;
    case FRCrashMonitorTypeUserReported:
      writer->addStringElement(writer, "type", "user");
      writer->beginObject(writer, "user_reported");
      writer->addStringElement(writer, "name", crash->userException.name);
      if (crash->userException.language != nullptr) {
        writer->addStringElement(writer, "language", crash->userException.language);
      }
      if (crash->userException.lineOfCode != nullptr) {
        writer->addStringElement(writer, "line_of_code", crash->userException.lineOfCode);
      }
      if (crash->userException.customStackTrace != nullptr) {
        writer->addJSONElement(writer, "backtrace", crash->userException.customStackTrace, true);
      }
      // Whether the program ended after the report: readers tell an error it survived from a
      // crash by it.
      writer->addBooleanElement(writer, "fatal", crash->userException.terminateProgram);
      writer->endContainer(writer);
      break;
    case FRCrashMonitorTypeSystem:
    case FRCrashMonitorTypeApplicationState:
    case FRCrashMonitorTypeZombie:
      FRLOG_ERROR("Crash monitor type 0x%x shouldn't be able to cause events!",
                  unsigned(crash->crashType));
      break;
    default:
      break;
  }
  writer->endContainer(writer);
}

void writeDebugInfo(const FRCrashReportWriter* writer, const char* name,
                    const FRCrash_MonitorContext* crash) {
  writer->beginObject(writer, name);
  if (crash->consoleLogPath != nullptr) {
    writer->addTextFileLinesElement(writer, "console_log", crash->consoleLogPath);
  }
  writer->endContainer(writer);
}

// Opens the report file, freezes the cached data for the writing and begins the report's top-level
// object. False, with nothing frozen, when the file cannot be opened.
bool beginReport(ReportFile* file, const char* reportPath) {
  if (!frfu_openBufferedWriter(&file->bufferedWriter, reportPath, file->writeBuffer,
                               sizeof(file->writeBuffer))) {
    return false;
  }
  frccd_freeze();
  memset(&file->state, 0, sizeof(file->state));
  prepareReportWriter(&file->writer, &file->jsonContext);
  frjson_beginEncode(&file->jsonContext, true, addJSONData, &file->bufferedWriter);
  file->writer.beginObject(&file->writer, nullptr);
  return true;
}

// Ends the top-level object and the encoding, closes the file and lets the cached data change
// again.
void endReport(ReportFile* file) {
  file->writer.endContainer(&file->writer);
  frjson_endEncode(&file->jsonContext);
  frfu_closeBufferedWriter(&file->bufferedWriter);
  frccd_unfreeze();
}

}  // namespace

extern "C" {

FRCrashReportConfiguration* frcrashreport_configuration(void) {
  return &g_configuration;
}

void frcrashreport_writeStandardReport(const FRCrash_MonitorContext* monitorContext,
                                       const char* reportPath) {
  FRLOG_INFO("Writing crash report to %s", reportPath);
  ReportFile file;
  if (!beginReport(&file, reportPath)) return;
  FRCrashReportWriter* writer = &file.writer;
  FRBufferedWriter* bufferedWriter = &file.bufferedWriter;
  {
    writeReportInfo(writer, "report", "standard", monitorContext->eventID,
                    monitorContext->System.processName);
    frfu_flushBufferedWriter(bufferedWriter);

    writeBinaryImages(writer, "binary_images");
    frfu_flushBufferedWriter(bufferedWriter);

    writeProcessState(writer, "process", monitorContext);
    frfu_flushBufferedWriter(bufferedWriter);

    writeSystemInfo(writer, "system", monitorContext);
    frfu_flushBufferedWriter(bufferedWriter);

    writer->beginObject(writer, "crash");
    {
      writeError(writer, "error", monitorContext);
      frfu_flushBufferedWriter(bufferedWriter);
      writeAllThreads(writer, "threads", monitorContext,
                      __atomic_load_n(&g_configuration.introspectMemory, __ATOMIC_ACQUIRE));
      frfu_flushBufferedWriter(bufferedWriter);
    }
    writer->endContainer(writer);

    // Counted in before the pointer is loaded: a setter on another thread that replaces the text
    // meanwhile then keeps the old one alive until this report is done with it.
    __atomic_add_fetch(&g_configuration.userInfoReaders, 1, __ATOMIC_SEQ_CST);
    const char* userInfoJSON = __atomic_load_n(&g_configuration.userInfoJSON, __ATOMIC_SEQ_CST);
    if (userInfoJSON != nullptr) {
      writer->addJSONElement(writer, "user", userInfoJSON, false);
    } else {
      writer->beginObject(writer, "user");
    }
    __atomic_sub_fetch(&g_configuration.userInfoReaders, 1, __ATOMIC_SEQ_CST);
    frfu_flushBufferedWriter(bufferedWriter);
    FRReportWriteCallback callback =
        __atomic_load_n(&g_configuration.userSectionWriteCallback, __ATOMIC_ACQUIRE);
    if (callback != nullptr) {
      frfu_flushBufferedWriter(bufferedWriter);
      callUserSectionCallback(writer, callback);
    }
    writer->endContainer(writer);
    frfu_flushBufferedWriter(bufferedWriter);

    writeDebugInfo(writer, "debug", monitorContext);
  }
  endReport(&file);
}

void frcrashreport_writeRecrashReport(const FRCrash_MonitorContext* monitorContext,
                                      const char* reportPath) {
  // At most 490 bytes of the path, its ".json" replaced by ".old".
  size_t pathLength = strnlen(reportPath, 490);
  memcpy(g_tempReportPath, reportPath, pathLength);
  g_tempReportPath[pathLength] = '\0';
  if (pathLength >= 5) {
    memcpy(g_tempReportPath + pathLength - 5, ".old", 5);
  } else {
    memcpy(g_tempReportPath + pathLength, ".old", 5);
  }
  FRLOG_INFO("Writing recrash report to %s", reportPath);

  // Nothing there is no failure: the handler crashed before it began a report of its own.
  bool moved = rename(reportPath, g_tempReportPath) == 0;
  if (!moved && errno != ENOENT) {
    FRLOG_ERROR("Could not rename %s to %s: %s", reportPath, g_tempReportPath,
                frfmt_errorText(errno));
  }
  ReportFile file;
  if (!beginReport(&file, reportPath)) {
    // No recrash report can be written (no descriptor left, say): the first report, cut short as
    // it is, goes back where the next launch looks for reports rather than stay hidden as ".old".
    if (moved && rename(g_tempReportPath, reportPath) < 0) {
      FRLOG_ERROR("Could not rename %s back to %s: %s", g_tempReportPath, reportPath,
                  frfmt_errorText(errno));
    }
    return;
  }
  FRCrashReportWriter* writer = &file.writer;
  FRBufferedWriter* bufferedWriter = &file.bufferedWriter;
  {
    if (moved) {
      writer->addJSONFileElement(writer, "recrash_report", g_tempReportPath, true);
      frfu_flushBufferedWriter(bufferedWriter);
      if (unlink(g_tempReportPath) < 0) {
        FRLOG_ERROR("Could not remove %s: %s", g_tempReportPath, frfmt_errorText(errno));
      }
    }
    writeReportInfo(writer, "report", "minimal", monitorContext->eventID,
                    monitorContext->System.processName);
    frfu_flushBufferedWriter(bufferedWriter);

    writer->beginObject(writer, "crash");
    {
      writeError(writer, "error", monitorContext);
      frfu_flushBufferedWriter(bufferedWriter);
      const FRMachineContext* machineContext = monitorContext->offendingMachineContext;
      if (machineContext != nullptr) {
        int threadIndex =
            frmc_indexOfThread(machineContext, frmc_getThreadFromContext(machineContext));
        writeThread(writer, "crashed_thread", monitorContext, machineContext, threadIndex, false);
      }
      frfu_flushBufferedWriter(bufferedWriter);
    }
    writer->endContainer(writer);
  }
  endReport(&file);
}

}  // extern "C"
