/*
 * Ownership and order are held apart: owned_ keeps the records alive, ownerOrder_ is the main
 * thread's working list of bare pointers to them.
 */
#include "plugin_manager/plugin_table.h"

#include <utility>

void PluginTable::Add(std::unique_ptr<PLUGININFO> plugin, bool atFront) {
  dvr::kMainThread.AssertOnRole();
  PLUGININFO* raw = plugin.get();
  owned_.push_back(std::move(plugin));
  if (atFront) {
    ownerOrder_.insert(ownerOrder_.begin(), raw);
  } else {
    ownerOrder_.push_back(raw);
  }
  published_.Publish(ownerOrder_);
}

void PluginTable::Reorder(Order_t order) {
  dvr::kMainThread.AssertOnRole();
  ownerOrder_ = std::move(order);
  published_.Publish(ownerOrder_);
}

void PluginTable::Clear() {
  dvr::kMainThread.AssertOnRole();
  ownerOrder_.clear();
  // Published empty before the records die, so later snapshots hold no dangling pointer.
  published_.Publish(ownerOrder_);
  owned_.clear();
}
