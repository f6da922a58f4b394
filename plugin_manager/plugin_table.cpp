#include "plugin_manager/plugin_table.h"

#include <utility>

void PluginTable::Add(std::unique_ptr<PLUGININFO> plugin, bool atFront) {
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
  ownerOrder_ = std::move(order);
  published_.Publish(ownerOrder_);
}

void PluginTable::Clear() {
  ownerOrder_.clear();
  published_.Publish(ownerOrder_);
  owned_.clear();
}
