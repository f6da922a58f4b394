/*
 * Keeps the owner's order, the packed delivery array and the published order in step. Each change
 * updates the main thread's members first and publishes last.
 */
#include "core/plugin_table.h"

#include <algorithm>
#include <utility>

namespace dvr {

namespace {

// The entry points, ID and masks are copied, so a later change to the record reaches delivery only
// when Reorder rebuilds the array.
PluginTable::Delivery DeliveryOf(const PLUGININFO& plugin) {
  PluginTable::Delivery delivery{
      plugin.info.wantsWrite != 0 ? plugin.Write : nullptr, plugin.IOCTL, plugin.id(), {}, &plugin};
  std::copy(std::begin(plugin.info.subscriptions), std::end(plugin.info.subscriptions), delivery.subscriptions);
  return delivery;
}

}  // namespace

void PluginTable::Add(std::unique_ptr<PLUGININFO> plugin, bool atFront) {
  kMainThread.AssertOnRole();
  // Taken before the move below, which leaves `plugin` null.
  PLUGININFO* raw = plugin.get();
  owned_.push_back(std::move(plugin));
  if (atFront) {
    ownerOrder_.insert(ownerOrder_.begin(), raw);
    deliveries_.insert(deliveries_.begin(), DeliveryOf(*raw));
  } else {
    ownerOrder_.push_back(raw);
    deliveries_.push_back(DeliveryOf(*raw));
  }
  published_.Publish(ownerOrder_);
}

void PluginTable::Reorder(Order_t order) {
  kMainThread.AssertOnRole();
  ownerOrder_ = std::move(order);
  deliveries_.clear();
  for (const PLUGININFO* plugin : ownerOrder_) deliveries_.push_back(DeliveryOf(*plugin));
  published_.Publish(ownerOrder_);
}

void PluginTable::Clear() {
  kMainThread.AssertOnRole();
  ownerOrder_.clear();
  deliveries_.clear();
  published_.Publish(ownerOrder_);
  // Destroyed last, so the newly published order never points at freed records.
  owned_.clear();
}

}  // namespace dvr
