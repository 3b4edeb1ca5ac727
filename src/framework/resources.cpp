/*
 * Holds the resource table's out-of-line parts: the error text that get and close share, and
 * removal by id.
 */
#include "framework/resources.h"

#include "base/format.h"

namespace quorvel::framework {

std::string ResourceTable::invalid_text(ResourceId id) { return quorvel::format("resource id {} is invalid", id); }

Status ResourceTable::close(ResourceId id) {
  // Declared before the lock, so it is destroyed after the unlock; an object whose destructor uses
  // this table would otherwise deadlock.
  std::shared_ptr<void> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return Err(invalid_text(id));
  dropped = std::move(it->second.object);
  entries_.erase(it);
  return Ok();
}

}  // namespace quorvel::framework
