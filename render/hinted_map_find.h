#pragma once
// A lookup in an ordered map that is walked mostly in key order: the entry
// found last and the one after it are tried before the map is searched. It
// finds exactly what map.find finds; the map must not lose the entry found
// last while the lookup is in use.
#include <iterator>

namespace Ondrel::KIV3 {

template <typename Map>
class HintedMapFind {
 public:
  explicit HintedMapFind(const Map& map) : map_(map), last_(map.end()) {}

  typename Map::const_iterator Find(const typename Map::key_type& key) {
    if (last_ != map_.end()) {
      if (!(last_->first < key) && !(key < last_->first)) return last_;
      const auto next = std::next(last_);
      if (next != map_.end() && !(next->first < key) && !(key < next->first)) return last_ = next;
    }
    last_ = map_.find(key);
    return last_;
  }

 private:
  const Map& map_;
  typename Map::const_iterator last_;
};

}  // namespace Ondrel::KIV3
