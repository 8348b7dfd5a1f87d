// Aggregation of ad revenue, as far as the facade needs it today: the switch
// that routes ad revenue to aggregation (off until aggregation is built, so
// ad revenue travels as ordinary events) and the sending run that the app's
// move to the background starts. Safe from any thread.
#pragma once

namespace nuvari {

class NXBatchManager {
 public:
  static NXBatchManager& instance();
  bool canBatchAdmonEvents() const { return false; }
  void processEvents() {}
};

}  // namespace nuvari
