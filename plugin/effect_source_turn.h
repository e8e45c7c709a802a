#pragma once
// The host may call one effect instance's callbacks on several threads at once.
// The instance's source (its identifier and the hub source behind it) is
// changed by the process callback (created when missing, forgotten or
// destroyed on a refused input) and by the "Paused" setter (destroyed on pause,
// created on resume). A SourceTurn gives one of them at a time the right to
// change it, through a flag the instance keeps:
// - the process callback only tries: while a pause or resume holds the turn or
//   waits for it, the block is not handed over, so the audio thread never
//   waits for the setter, and a setter waits at most for the one block in
//   flight, however closely the blocks follow each other;
// - the setter waits for its turn.
// Taking the turn acquires, and giving it back releases, what the previous
// holder wrote.
#include <atomic>
#include <chrono>
#include <thread>

namespace Ondrel::KIV3 {

class SourceTurn {
 public:
  // What an instance keeps for its source.
  struct Flag {
    std::atomic<bool> held{false};
    std::atomic<int> waiting{0};  // setters waiting for the turn
  };
  enum class Mode { kTry, kWait };

  SourceTurn(Flag& flag, Mode mode) : flag_(flag) {
    if (mode == Mode::kTry) {
      held_ = flag_.waiting.load() == 0 && Take();
      return;
    }
    flag_.waiting.fetch_add(1);
    for (int attempt = 0; !(held_ = Take()); ++attempt) {
      if (attempt < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    flag_.waiting.fetch_sub(1);
  }
  ~SourceTurn() {
    if (held_) flag_.held.store(false, std::memory_order_release);
  }
  SourceTurn(const SourceTurn&) = delete;
  SourceTurn& operator=(const SourceTurn&) = delete;

  explicit operator bool() const { return held_; }

 private:
  bool Take() { return !flag_.held.exchange(true, std::memory_order_acquire); }

  Flag& flag_;
  bool held_ = false;
};

}  // namespace Ondrel::KIV3
