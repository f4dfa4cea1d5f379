// The sample shop's records: a fictional catalogue with a running sale, a product page for every
// product, an account and its library. Everything is written in the shop's own record formats
// (keys in the order of each record), ready to be sent as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sample {

using Json = nlohmann::ordered_json;

// One archive of the sample library, made by make_data.py into the data folder's `downloads`.
struct SampleFile {
  std::string slug;
  std::string file;
  // The shop publishes a digest that is not the file's (the download check must refuse it).
  bool wrong_digest = false;
  // Sent at the shop's download rate, so that its progress and a cancel can be watched.
  bool paced = false;
};

// The archives the library offers, in library order.
const std::vector<SampleFile>& sample_files();

// What the shop publishes about a file: its SHA-256 text and its size.
struct FileFacts {
  std::string sha256;
  std::uint64_t size = 0;
};

struct Catalogue {
  Json event;                            // SaleEvent
  std::vector<Json> products;            // Product, in catalogue order
  std::map<std::string, Json> listings;  // product slug -> Listing
  Json account;                          // Account
  std::vector<Json> library;             // LibraryItem, in library order
};

// The sample records as of `now` (Unix seconds: the sale runs around it), with addresses on
// `base_url` and the published facts of each file by its name.
Catalogue build_catalogue(std::int64_t now, const std::string& base_url, const std::map<std::string, FileFacts>& files);

// The names of the pictures and clips that `text` (a record's value, or Markdown) gives on
// `base_url` + "/media/": the files the shop serves from its data folder's `media`.
std::vector<std::string> media_names(const std::string& text, const std::string& base_url);

// Every picture and clip the catalogue names, once each, sorted.
std::vector<std::string> media_of(const Catalogue& catalogue, const std::string& base_url);

}  // namespace sample
