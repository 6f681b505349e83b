#pragma once

#include <string>

// Resolution of the relative payload folders (EsdDirectory) of a product's
// DriverInfo XML against the folder of the driver file. Used by the product
// record readers. No state; any thread.

// The payload folder `esdDirectory` as a path: as it stands when it is
// absolute, else below `base`. A payload folder may be given either way; an
// absolute one is never joined to another folder.
std::string EsdDirectoryPath(const std::string& base, const std::string& esdDirectory);

// `relativePath` := the absolute folder of `filePath` (links resolved; the
// file must exist for that, else the path is used as given) joined with
// `relativePath`, in this system's path form.
void resolvePathBesideFile(const std::string& filePath, std::string& relativePath);

// In the DriverInfo XML text: "/DriverInfo/ProductInfo/EsdDirectory" and the
// EsdDirectory of every "/DriverInfo/ProductInfo/Dependencies/Dependency"
// that is relative and names nothing that exists is replaced by a new
// element, appended as the last child of its parent, holding the path made
// absolute beside `driverXmlPath`. The text is then replaced by the
// re-serialised document (also when nothing changed); text that does not
// parse stays as it is.
void resolveEsdDirectories(const std::string& driverXmlPath, std::string& driverXml);
