// The C interface of the stand-in product-install-manager library
// (VelnaRUV.dylib). Each start function installs the desktop application on
// the caller's thread, reporting progress through the caller's callback,
// and returns when the install has ended; the cleaners remove it again.
#include <dlfcn.h>

#include <string>

#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"
#include "standins/product_install_manager/zep_installer.h"
#include "workflows/helper/ruv_records.h"

// Unmangled names let a caller look the functions up by plain name, and default visibility exports
// them even from a build that hides its symbols.
#define RUV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kComponent = "VelnaRUV";
constexpr int32_t kBadParams = 9200;

// The file this library was loaded from.
std::string OwnPath() {
  // The address of a function in this library makes dladdr name the library's own file, not the
  // program that loaded it.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnPath), &info) == 0 || info.dli_fname == nullptr)
    return "";
  return info.dli_fname;
}

// The returned function keeps its own copy of the callback pointer. `info` lives only for one
// call, so a callback must copy what it wants to keep.
ruv_standin::Reporter ReporterFor(RUVProgressCallback callback) {
  return [callback](float percent, int errorCode) {
    RUVProgressInfo info{};
    info.progress = percent;
    info.errorCode = errorCode;
    (void)callback(&info);
  };
}

// The properties and source path of a data document ("<data><properties>
// <property>...</property></properties><sourcePath>...</sourcePath></data>").
void ReadData(const char* dataXml, ruv_standin::InstallRequest& request) {
  // Absent or unparsable data leaves the request as it was, which is how the starts without data
  // pass through here.
  VORERaruz::XMLParser data;
  if (dataXml == nullptr || !data.initWithXMLString(dataXml)) return;
  int count = 0;
  void* list = data.getNodeListForXQuery("/data/properties/property", &count);
  for (int i = 0; i < count; ++i) {
    std::string property;
    if (data.getNodeValueAtIndexFromNodeList(list, i, property))
      request.properties.push_back(property);
  }
  std::string source;
  if (data.stringValueForXQuery("/data/sourcePath", source)) request.sourcePath = source;
}

// The three start functions all end here and differ only in whether they pass data, flags or
// neither.
int32_t Start(RUVWorkflowParams* params, const char* dataXml, const char* flags) {
  // Refused before any work, since the reporter calls the callback without testing it.
  if (params == nullptr || params->callback == nullptr) return kBadParams;
  ruv_standin::InstallRequest request;
  // Only exactly 1 selects the media; 0 or 2 both mean the latest.
  request.fromMedia = params->fromMedia == 1;
  if (params->applicationsXml != nullptr) request.applicationsXml = params->applicationsXml;
  request.libraryPath = OwnPath();
  ReadData(dataXml, request);
  // Added after the data's properties and as one entry, unsplit: "A=1 B=2" stays a single
  // property.
  if (flags != nullptr && *flags != '\0') request.properties.push_back(flags);
  VORERaruz::UtilLog(30, kComponent, "Installing the desktop application (%s)",
                     request.fromMedia ? "from the media" : "latest");
  return ruv_standin::InstallDesktopApplication(request, ReporterFor(params->callback));
}

}  // namespace

#ifndef VELNA_RUV_WITHOUT_DATA
RUV_EXPORT int32_t ruv_startWorkflowWithData(RUVWorkflowParams* params, const char* dataXml,
                                             uint64_t* /*outValue*/) {
  return Start(params, dataXml, nullptr);
}
#endif

RUV_EXPORT int32_t ruv_startWorkflowWithPropertyFlags(RUVWorkflowParams* params,
                                                      const char* propertyFlags,
                                                      uint64_t* /*outValue*/) {
  return Start(params, nullptr, propertyFlags);
}

RUV_EXPORT int32_t ruv_startWorkflow(RUVWorkflowParams* params, uint64_t* /*outValue*/) {
  return Start(params, nullptr, nullptr);
}

// With no callback to report through, the cleaners tell their result only by the returned code;
// `outValue` is left unwritten.
RUV_EXPORT int32_t ruv_uninstallKWRUsingKWRCleanerTool(int32_t* /*outValue*/) {
  return ruv_standin::RemoveInstalledLibrary();
}

RUV_EXPORT int32_t ruv_uninstallRQMUsingRQMCleanerTool(int32_t* /*outValue*/) {
  return ruv_standin::RemoveDesktopApplication();
}
