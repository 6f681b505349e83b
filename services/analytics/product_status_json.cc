/*
 * Turns a product list into compact JSON. One function writes just the selected products; the
 * other sorts each product into a result group and counts it in the same pass. Both build their
 * entries with one helper, so a product looks alike in either text.
 */
#include "services/analytics/internal/product_status_json.h"

#include <json/value.h>

#include "startup/config/json_helpers.h"
#include "startup/products/esd_meta_data.h"

namespace velna::analytics {
namespace {

Json::Value ProductObject(const ESDProductInfo& product) {
  Json::Value object(Json::objectValue);
  object["SapCode"] = product.sapCode;
  object["Platform"] = product.platform;
  object["CodexVersion"] = product.codexVersion;
  return object;
}

// Exact text compare: "True" or "1" counts as not selected.
bool IsSelected(const ESDProductInfo& product) { return product.isSelected == "true"; }

}  // namespace

std::string SelectionJson(const ESDMetaData& metaData) {
  Json::Value root(Json::objectValue);
  // Starts as null, and the first append turns it into an array; with nothing selected it stays
  // null rather than [].
  root["SelectedProducts"] = Json::Value();
  for (auto it = metaData.productsBegin(); it != metaData.productsEnd(); ++it) {
    if (IsSelected(**it)) root["SelectedProducts"].append(ProductObject(**it));
  }
  return WriteCompactJson(root);
}

InstallResult InstallResultOf(const ESDMetaData& metaData) {
  InstallResult result;
  Json::Value root(Json::objectValue);
  for (const char* member :
       {"FailedInstalls", "SelectedProducts", "SuccessInstalls", "UnattemptedInstalls"}) {
    root[member] = Json::Value();
  }
  for (auto it = metaData.productsBegin(); it != metaData.productsEnd(); ++it) {
    const ESDProductInfo& product = **it;
    const Json::Value object = ProductObject(product);
    const bool selected = IsSelected(product);
    if (selected) {
      root["SelectedProducts"].append(object);
      ++result.selected;
    }
    // Tested before the selection, so an unselected product with an error counts as failed. Two
    // selected products, one with an error, give selected 2, failed 1, succeeded 1.
    if (product.errorState.on) {
      root["FailedInstalls"].append(object);
      ++result.failed;
    } else if (!selected) {
      root["UnattemptedInstalls"].append(object);
      ++result.unattempted;
    } else {
      root["SuccessInstalls"].append(object);
      ++result.succeeded;
    }
  }
  result.json = WriteCompactJson(root);
  return result;
}

}  // namespace velna::analytics
