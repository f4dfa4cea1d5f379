// The shop's records: the catalogue, product pages and search (read and written back for the
// page), and the library that more than one module reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace manager::shop {

// One product as the catalogue lists it (also inside every library item).
struct Product {
  std::string slug;
  std::string title;
  std::string vendor;
  std::string vendor_slug;
  std::string kind;
  std::vector<std::string> sims;
  // A whole number of cents in an int64, so a price never passes through a floating-point value; a
  // default-constructed Product holds 0.
  std::int64_t price_usd_cents = 0;
  std::string summary;
  std::optional<std::string> cover;
  std::string protection;
  std::optional<std::string> version;
  // The Record reads this, sale_ends_at, sale_event and mac_download with
  // Rule::OptionalDefaultNone, unlike cover and version, which use Rule::Optional.
  std::optional<std::int64_t> compare_at_usd_cents;
  std::optional<std::int64_t> sale_ends_at;
  std::optional<std::string> sale_event;
  // A std::optional<bool>, so absent, true and false are three distinct values; nullopt is not
  // false.
  std::optional<bool> mac_download;
};

// A sale that runs across the shop.
struct SaleEvent {
  std::string slug;
  std::string name;
  std::string sale_name;
  std::optional<std::string> tagline;
  // The Record gives starts_at and ends_at no rule, unlike tagline, theme and the two banners.
  std::int64_t starts_at = 0;
  std::int64_t ends_at = 0;
  // The only SaleEvent field read with Rule::Default.
  std::string theme;
  std::optional<std::string> banner_wide;
  std::optional<std::string> banner_tall;
};

// A simulator the product page names, with a remark.
struct SimNote {
  std::string sim;
  std::optional<std::string> note;
};

// One gallery item of a product page.
struct ListingMedia {
  std::string id;
  std::string kind;
  std::optional<std::string> src;
  std::optional<std::string> thumb;
  std::optional<std::string> clip;
  std::string alt;
};

// One system requirement.
struct ListingSpec {
  std::string label;
  std::string value;
};

// The current release of a product.
struct ListingVersion {
  std::string version;
  std::string changelog_md;
  // Optional, while changelog_md is a plain string read with Rule::Default.
  std::optional<std::int64_t> released_at;
};

struct ListingVendor {
  std::string slug;
  std::string name;
  std::optional<std::string> tagline;
  std::optional<std::string> logo;
  std::optional<std::string> support_url;
  std::optional<std::string> support_email;
};

struct ListingReview {
  std::string id;
  std::int64_t rating = 0;
  std::optional<std::string> title;
  std::string body_md;
  std::int64_t created_at = 0;
  std::string reviewer;
  bool verified = false;
  bool free_copy = false;
  std::optional<std::string> vendor_reply_md;
};

// A product page.
struct Listing {
  Product product;
  std::optional<std::string> subtitle;
  std::string description_md;
  std::optional<std::string> hero;
  std::optional<std::int64_t> compare_at_usd_cents;
  std::optional<std::int64_t> sale_ends_at;
  // A double for the average, while rating_count is a whole int64; both are read with
  // Rule::Default.
  double rating_avg = 0.0;
  std::int64_t rating_count = 0;
  std::string delivery;
  // An optional vector, so a missing list (nullopt) and an empty one are different values.
  std::optional<std::vector<std::string>> requires_sims;
  std::vector<SimNote> sims;
  std::vector<ListingMedia> media;
  std::vector<ListingSpec> specs;
  std::optional<ListingVersion> version;
  // Unsigned 64-bit, unlike the signed int64 used for prices and times elsewhere in these records.
  std::uint64_t total_bytes = 0;
  std::optional<std::int64_t> released_at;
  std::int64_t updated_at = 0;
  ListingVendor vendor;
  std::vector<ListingReview> reviews;
  // Read with Rule::Default; Library has a field of the same name, which fetch_library sets to
  // "live".
  std::string source;
};

// One search result.
struct SearchHit {
  std::string slug;
  std::string title;
  std::string vendor;
  std::string kind;
};

// The body of "/api/search".
struct SearchResponse {
  std::vector<SearchHit> items;
};

// The body of "/api/desktop/catalog".
struct CatalogAnswer {
  std::vector<Product> products;
  // Read with Rule::OptionalDefaultNone; nullopt means the answer brought no sale event.
  std::optional<SaleEvent> event;
};

// The body of "/api/desktop/product/{slug}".
struct ListingAnswer {
  Listing listing;
};

// The file that the shop offers for this computer.
struct DownloadRef {
  std::string url;
  std::string sha256;
  // Unsigned, unlike Product's int64 amounts; library_view_json writes it under "size" as it
  // stands.
  std::uint64_t size = 0;
  // fetch_library keeps a download only when this is exactly "zip".
  std::string kind;
  std::optional<std::string> app;
  // Both optional strings; library_view_json passes them through json::to_json, so an absent one
  // is written as that function renders nullopt.
  std::optional<std::string> quiet_args;
};

// An app that is installed through a vendor's release feed.
struct InstallSource {
  std::string kind;
  std::string manifest;
  std::string app;
  std::string name;
};

// One owned product.
struct LibraryItem {
  Product product;
  std::string entitlement_id;
  std::int64_t purchased_at = 0;
  // fetch_library resets this on every item it returns, so a fetched Library never carries an
  // install source.
  std::optional<InstallSource> install;
  // Kept by fetch_library only when LibraryAnswer::platform equals kLibraryPlatform and kind is
  // "zip".
  std::optional<DownloadRef> download;
};

// The body of "/api/desktop/library".
struct LibraryAnswer {
  std::vector<LibraryItem> items;
  // Compared with kLibraryPlatform in fetch_library; nullopt never equals it, so every download of
  // that answer is dropped.
  std::optional<std::string> platform;
};

// The library as fetched; also the content of the library cache.
struct Library {
  // Library has no Record specialization below; fetch_library builds it from a LibraryAnswer, and
  // library_view_json writes it out by hand.
  std::vector<LibraryItem> items;
  std::string source = "live";
  // Unsigned and set from unix_now() at fetch time, while the shop's own times in these records
  // are signed int64.
  std::uint64_t fetched_at = 0;
};

}  // namespace manager::shop

// Each Record specialization names its type fully, being written outside the namespace; every
// field entry pairs a JSON key with the member pointer of the same name.
template <>
struct manager::json::Record<manager::shop::Product> {
  using P = manager::shop::Product;
  // Entries follow the order of the struct's members; the Rule argument decides how a key is
  // treated, and entries without one take the rule that field() uses by default.
  static constexpr auto fields = std::tuple{
      field("slug", &P::slug),
      field("title", &P::title),
      field("vendor", &P::vendor),
      field("vendor_slug", &P::vendor_slug),
      field("kind", &P::kind),
      field("sims", &P::sims),
      field("price_usd_cents", &P::price_usd_cents),
      field("summary", &P::summary),
      field("cover", &P::cover, Rule::Optional),
      field("protection", &P::protection),
      field("version", &P::version, Rule::Optional),
      field("compare_at_usd_cents", &P::compare_at_usd_cents, Rule::OptionalDefaultNone),
      field("sale_ends_at", &P::sale_ends_at, Rule::OptionalDefaultNone),
      field("sale_event", &P::sale_event, Rule::OptionalDefaultNone),
      field("mac_download", &P::mac_download, Rule::OptionalDefaultNone),
  };
};

template <>
struct manager::json::Record<manager::shop::DownloadRef> {
  using D = manager::shop::DownloadRef;
  // No entry here names an exclusion rule: all six members are listed, app and quiet_args with
  // Rule::Optional.
  static constexpr auto fields = std::tuple{
      field("url", &D::url),
      field("sha256", &D::sha256),
      field("size", &D::size),
      field("kind", &D::kind),
      field("app", &D::app, Rule::Optional),
      field("quiet_args", &D::quiet_args, Rule::Optional),
  };
};

template <>
struct manager::json::Record<manager::shop::InstallSource> {
  using I = manager::shop::InstallSource;
  static constexpr auto fields = std::tuple{
      field("kind", &I::kind),
      field("manifest", &I::manifest),
      field("app", &I::app),
      field("name", &I::name),
  };
};

template <>
struct manager::json::Record<manager::shop::LibraryItem> {
  using L = manager::shop::LibraryItem;
  // product is read with Product's own Record; install and download are Rule::Optional, and
  // fetch_library later trims both.
  static constexpr auto fields = std::tuple{
      field("product", &L::product),
      field("entitlement_id", &L::entitlement_id),
      field("purchased_at", &L::purchased_at),
      field("install", &L::install, Rule::Optional),
      field("download", &L::download, Rule::Optional),
  };
};

template <>
struct manager::json::Record<manager::shop::SaleEvent> {
  using E = manager::shop::SaleEvent;
  // theme is the only entry here with Rule::Default; the three optional strings use
  // Rule::Optional.
  static constexpr auto fields = std::tuple{
      field("slug", &E::slug),
      field("name", &E::name),
      field("sale_name", &E::sale_name),
      field("tagline", &E::tagline, Rule::Optional),
      field("starts_at", &E::starts_at),
      field("ends_at", &E::ends_at),
      field("theme", &E::theme, Rule::Default),
      field("banner_wide", &E::banner_wide, Rule::Optional),
      field("banner_tall", &E::banner_tall, Rule::Optional),
  };
};

template <>
struct manager::json::Record<manager::shop::SimNote> {
  using S = manager::shop::SimNote;
  static constexpr auto fields = std::tuple{
      field("sim", &S::sim),
      field("note", &S::note, Rule::Optional),
  };
};

template <>
struct manager::json::Record<manager::shop::ListingMedia> {
  using M = manager::shop::ListingMedia;
  // alt alone uses Rule::Default, while src, thumb and clip are optional strings.
  static constexpr auto fields = std::tuple{
      field("id", &M::id),
      field("kind", &M::kind),
      field("src", &M::src, Rule::Optional),
      field("thumb", &M::thumb, Rule::Optional),
      field("clip", &M::clip, Rule::Optional),
      field("alt", &M::alt, Rule::Default),
  };
};

template <>
struct manager::json::Record<manager::shop::ListingSpec> {
  using S = manager::shop::ListingSpec;
  static constexpr auto fields = std::tuple{
      field("label", &S::label),
      field("value", &S::value),
  };
};

template <>
struct manager::json::Record<manager::shop::ListingVersion> {
  using V = manager::shop::ListingVersion;
  static constexpr auto fields = std::tuple{
      field("version", &V::version),
      field("changelog_md", &V::changelog_md, Rule::Default),
      field("released_at", &V::released_at, Rule::Optional),
  };
};

template <>
struct manager::json::Record<manager::shop::ListingVendor> {
  using V = manager::shop::ListingVendor;
  static constexpr auto fields = std::tuple{
      field("slug", &V::slug),
      field("name", &V::name),
      field("tagline", &V::tagline, Rule::Optional),
      field("logo", &V::logo, Rule::Optional),
      field("support_url", &V::support_url, Rule::Optional),
      field("support_email", &V::support_email, Rule::Optional),
  };
};

template <>
struct manager::json::Record<manager::shop::ListingReview> {
  using R = manager::shop::ListingReview;
  // verified has no rule but free_copy uses Rule::Default, although both are plain bools
  // defaulting to false.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("rating", &R::rating),
      field("title", &R::title, Rule::Optional),
      field("body_md", &R::body_md, Rule::Default),
      field("created_at", &R::created_at),
      field("reviewer", &R::reviewer),
      field("verified", &R::verified),
      field("free_copy", &R::free_copy, Rule::Default),
      field("vendor_reply_md", &R::vendor_reply_md, Rule::Optional),
  };
};

template <>
struct manager::json::Record<manager::shop::Listing> {
  using L = manager::shop::Listing;
  // compare_at_usd_cents and sale_ends_at use Rule::Optional here, not the
  // Rule::OptionalDefaultNone that Product's record gives its fields of the same names.
  static constexpr auto fields = std::tuple{
      field("product", &L::product),
      field("subtitle", &L::subtitle, Rule::Optional),
      field("description_md", &L::description_md, Rule::Default),
      field("hero", &L::hero, Rule::Optional),
      field("compare_at_usd_cents", &L::compare_at_usd_cents, Rule::Optional),
      field("sale_ends_at", &L::sale_ends_at, Rule::Optional),
      field("rating_avg", &L::rating_avg, Rule::Default),
      field("rating_count", &L::rating_count, Rule::Default),
      field("delivery", &L::delivery, Rule::Default),
      field("requires_sims", &L::requires_sims, Rule::Optional),
      field("sims", &L::sims, Rule::Default),
      field("media", &L::media, Rule::Default),
      field("specs", &L::specs, Rule::Default),
      field("version", &L::version, Rule::Optional),
      field("total_bytes", &L::total_bytes, Rule::Default),
      field("released_at", &L::released_at, Rule::Optional),
      field("updated_at", &L::updated_at, Rule::Default),
      field("vendor", &L::vendor),
      field("reviews", &L::reviews, Rule::Default),
      field("source", &L::source, Rule::Default),
  };
};

template <>
struct manager::json::Record<manager::shop::SearchHit> {
  using H = manager::shop::SearchHit;
  static constexpr auto fields = std::tuple{
      field("slug", &H::slug),
      field("title", &H::title),
      field("vendor", &H::vendor),
      field("kind", &H::kind),
  };
};

template <>
struct manager::json::Record<manager::shop::SearchResponse> {
  // A single entry, written without a type alias.
  static constexpr auto fields = std::tuple{field("items", &manager::shop::SearchResponse::items)};
};

template <>
struct manager::json::Record<manager::shop::CatalogAnswer> {
  using C = manager::shop::CatalogAnswer;
  static constexpr auto fields = std::tuple{
      field("products", &C::products),
      field("event", &C::event, Rule::OptionalDefaultNone),
  };
};

template <>
struct manager::json::Record<manager::shop::ListingAnswer> {
  // The product page arrives wrapped under the key "listing" and is read with Listing's Record.
  static constexpr auto fields = std::tuple{field("listing", &manager::shop::ListingAnswer::listing)};
};

template <>
struct manager::json::Record<manager::shop::LibraryAnswer> {
  using A = manager::shop::LibraryAnswer;
  static constexpr auto fields = std::tuple{
      field("items", &A::items),
      field("platform", &A::platform, Rule::Optional),
  };
};
