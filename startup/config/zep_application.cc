/*
 * Turns the product CDN's applications answer into the few values an install needs: version and
 * manifest address of one application, a self-contained XML document for the other, and the summed
 * package sizes of both. Elements are cut out level by level, from answer to application to
 * package set to package, and each is parsed again as its own document, so that queries can start
 * at its root. Sizes are added before the application's name is read, and the first error ends the
 * parse with whatever was filled so far.
 */
#include "startup/config/zep_application.h"

#include <limits>

#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"
#include "startup/config/https_url.h"

using VORERaruz::XMLParser;

namespace {

constexpr const char* kComponent = "ZepApplication";
constexpr const char* kCorrupt = "Invalid/corrupt application xml";

// Parses the node's own XML text as a document of its own.
bool Reparse(XMLParser& source, void* node, XMLParser& target, const char* serialiseError) {
  std::string xml;
  // The null test comes first, so a failed node lookup is reported like a failed serialisation.
  if (node == nullptr || !source.getXMLStringOfNode(node, xml)) {
    VORERaruz::UtilLog(50, kComponent, "%s", serialiseError);
    return false;
  }
  if (!target.initWithXMLString(xml)) {
    VORERaruz::UtilLog(50, kComponent, "%s", kCorrupt);
    return false;
  }
  return true;
}

// Adds the sizes of every package of the application document to `total`.
bool AddPackageSizes(XMLParser& application, int64_t& total) {
  // Starting at zero means an application without package sets adds nothing and is no error.
  int setCount = 0;
  void* sets =
      application.getNodeListForXQuery("/application/packageSets/packageSet", &setCount);
  for (int s = 0; s < setCount; ++s) {
    XMLParser packageSet;
    if (!Reparse(application, application.getNodeAtIndexFromNodeList(sets, s), packageSet,
                 "Error in getting XML string of packageSet")) {
      return false;
    }
    int packageCount = 0;
    void* packages =
        packageSet.getNodeListForXQuery("/packageSet/packages/package", &packageCount);
    for (int p = 0; p < packageCount; ++p) {
      XMLParser package;
      if (!Reparse(packageSet, packageSet.getNodeAtIndexFromNodeList(packages, p), package,
                   "Error in getting XML string of package")) {
        return false;
      }
      std::string sizeText;
      if (!package.stringValueForXQuery("/package/assetSize", sizeText)) {
        VORERaruz::UtilLog(50, kComponent, "package size tag not found in application xml");
        return false;
      }
      // A size below zero is not a size; the sum saturates rather than
      // overflowing on absurd values.
      const long long size = StringUtils::NativeStringToLong(sizeText);
      if (size < 0) {
        VORERaruz::UtilLog(50, kComponent, "Invalid package size in application xml: %s",
                           sizeText.c_str());
        return false;
      }
      // The total is never negative here, so this subtraction cannot overflow, whereas adding
      // first could. With a total of 300 and a size of 50 the room is ample and the total becomes
      // 350; once the total is at the maximum, the room is 0 and it stays there.
      const int64_t room = std::numeric_limits<int64_t>::max() - total;
      total = size > room ? std::numeric_limits<int64_t>::max() : total + size;
    }
  }
  return true;
}

}  // namespace

namespace ZepApplication {

bool parseApplicationsXml(ZepApplicationsInfo& out, const std::string& xml) {
  VORERaruz::UtilLog(10, kComponent, "Parsing applications xml recieved from server");
  XMLParser answer;
  // The limit has to be set before the parse it is meant to bound.
  answer.setMaxDocumentSize(kMaxApplicationsXmlSize);
  if (!answer.initWithXMLString(xml)) {
    VORERaruz::UtilLog(50, kComponent,
                       "Invalid/corrupt application info xml recieved from server");
    return false;
  }
  // This node belongs to the answer document and is only usable while that document lives and the
  // node has not been deleted.
  void* cdn = answer.getNodeForXQuery("/applications/cdn");
  std::string secure;
  // Without a secure address the prefix is empty, so a manifest path such as "/m.xml" stays
  // relative and fails the https check later.
  if (!answer.stringValueForXQuery("/applications/cdn/secure", secure)) secure.clear();

  int count = 0;
  void* applications = answer.getNodeListForXQuery("/applications/application", &count);
  if (count != 2) {
    VORERaruz::UtilLog(50, kComponent,
                       "Invalid number of application nodes in application info xml: %d",
                       count);
    return false;
  }
  // The sum runs over both applications, so it must start at zero whatever the caller's structure
  // held.
  out.totalPackageSize = 0;

  for (int i = 0; i < count; ++i) {
    XMLParser application;
    // The short circuit matters: sizes are only read from an application that parsed.
    if (!Reparse(answer, answer.getNodeAtIndexFromNodeList(applications, i), application,
                 "Error in getting XML string of application node") ||
        !AddPackageSizes(application, out.totalPackageSize)) {
      return false;
    }
    std::string name;
    if (!application.stringValueForXQuery("/application/name", name)) {
      VORERaruz::UtilLog(50, kComponent, "Application name tag not found in application xml");
      return false;
    }

    // The comparison is exact, including case. An application with another name is skipped, though
    // its packages are already in the total.
    if (name == "VIDOR") {
      std::string value;
      const std::string package = "/application/packageSets/packageSet/packages/package/";
      if (application.stringValueForXQuery(package + "version", value)) out.lbsVersion = value;
      if (application.stringValueForXQuery(package + "manifestUrl", value)) {
        if (!value.empty() && value.front() == '/') value = secure + value;
        // The manifest decides what the elevated process installs: it is
        // fetched over https only.
        if (!velna::config::IsHttpsUrl(value)) {
          // The test runs on the final address, after the prefix, so an http CDN address is
          // refused as well.
          VORERaruz::UtilLog(50, kComponent, "Manifest url of VIDOR is not an https url: %s",
                             value.c_str());
          return false;
        }
        out.lbsManifestUrl = value;
      }
    } else if (name == "Vorella") {
      std::string document;
      if (!application.getXMLString(document)) {
        VORERaruz::UtilLog(50, kComponent, "%s", kCorrupt);
        return false;
      }
      // The cdn element moves from the answer into this application; the XML
      // layer moves nodes only within a document, so it goes in as text
      // before the closing tag and the result must parse again.
      std::string cdnXml;
      // Searching from the end finds the root's own closing tag, which makes the cdn element the
      // last child.
      const size_t close = document.rfind("</application>");
      if (cdn != nullptr && answer.getXMLStringOfNode(cdn, cdnXml) &&
          close != std::string::npos) {
        document.insert(close, cdnXml);
        answer.deleteNode(cdn);
        // The pointer is dangling after the deletion. Clearing it keeps a second application of
        // the same name from using it; that one simply gets no cdn element.
        cdn = nullptr;
      }
      XMLParser family;
      // What is stored is the text written out by the new parser, not the spliced string, so it is
      // known to have parsed.
      if (!family.initWithXMLString(document) ||
          !family.getXMLString(out.familyApplicationXml)) {
        VORERaruz::UtilLog(50, kComponent, "%s", kCorrupt);
        return false;
      }
      std::string version;
      if (family.stringValueForXQuery("/application/version", version)) {
        out.familyApplicationVersion = version;
      }
    }
  }

  // Two elements do not guarantee one of each kind: two VIDOR entries pass the count but leave the
  // family document empty. The family version is optional and therefore not tested.
  if (!out.lbsVersion.empty() && !out.lbsManifestUrl.empty() &&
      !out.familyApplicationXml.empty()) {
    VORERaruz::UtilLog(10, kComponent,
                       "Parsing of applications xml recieved from server successful");
    return true;
  }
  VORERaruz::UtilLog(50, kComponent, "VIDOR or Vorella application info not present");
  return false;
}

}  // namespace ZepApplication
