// The application object and the application loop.
//
// NSApplicationMain makes the Qt application, lets Qt's event loop drive the foundation's main
// queue, loads the main interface file (the Qt resource ":/MainNib.ui", which a program embeds),
// and runs the loop until terminate() is called or the last window is closed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace appkit {

class NSWindow;

// Kinds of attention request. A critical request lasts until the user activates the program.
enum NSRequestUserAttentionType : int { NSCriticalRequest = 0, NSInformationalRequest = 10 };

class NSApplication {
 public:
  static NSApplication& sharedApplication();

  // Brings the program's windows to the front.
  void activateIgnoringOtherApps(bool flag);
  // Asks the desktop to draw the user's attention to the program (the taskbar entry flashes);
  // a critical request lasts until the program is activated. Returns the request's number.
  long requestUserAttention(NSRequestUserAttentionType type);
  // How many attention requests the program has made so far.
  int userAttentionRequestCount() const { return attentionRequests_.load(); }

  // Ends the application loop; NSApplicationMain then returns and the program ends. Called
  // before the loop runs (while the interface file is being loaded), the loop is not entered.
  void terminate(const void* sender);
  bool isTerminating() const { return terminateRequests_.load() > 0; }
  int terminateRequestCount() const { return terminateRequests_.load(); }

  void addWindow(std::shared_ptr<NSWindow> window);
  std::vector<std::shared_ptr<NSWindow>> windows() const;

 private:
  NSApplication() = default;
  std::atomic<int> attentionRequests_{0};
  std::atomic<int> terminateRequests_{0};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<NSWindow>> windows_;
};

// Lets Qt's event loop run the foundation's main queue: every job posted to the main queue is
// run on the GUI thread from the event loop, one drain at a time (a job that opens a modal alert
// does not let later main-queue jobs overtake it). Needs a QApplication; uninstall before the
// QApplication goes away.
void installMainQueueBridge();
void uninstallMainQueueBridge();

// The program entry's application loop; returns the program's exit status.
int NSApplicationMain(int argc, char** argv);

}  // namespace appkit
