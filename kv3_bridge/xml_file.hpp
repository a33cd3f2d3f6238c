// Reading an XML file in the encoding its declaration names. Internal to the
// core: the catalogue and the channel editor's reader share it.
#pragma once

#include <filesystem>
#include <string>

#include <pugixml.hpp>

namespace kv3 {

// UTF-8 (the default), UTF-16 and UTF-32 (by byte-order mark or by the form
// of the declaration), ISO-8859-1, US-ASCII and windows-1252. A file whose
// bytes do not fit its encoding, an unknown encoding, or XML that is not
// well-formed fail with a description in `error`.
bool load_xml_file(const std::filesystem::path& path, pugi::xml_document& doc, std::string& error);

}  // namespace kv3
