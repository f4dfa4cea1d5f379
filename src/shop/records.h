// The shop's records that more than one module reads: products and the library.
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
  std::int64_t price_usd_cents = 0;
  std::string summary;
  std::optional<std::string> cover;
  std::string protection;
  std::optional<std::string> version;
  std::optional<std::int64_t> compare_at_usd_cents;
  std::optional<std::int64_t> sale_ends_at;
  std::optional<std::string> sale_event;
  std::optional<bool> mac_download;
};

// The file that the shop offers for this computer.
struct DownloadRef {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string kind;
  std::optional<std::string> app;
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
  std::optional<InstallSource> install;
  std::optional<DownloadRef> download;
};

// The library as fetched; also the content of the library cache.
struct Library {
  std::vector<LibraryItem> items;
  std::string source = "live";
  std::uint64_t fetched_at = 0;
};

}  // namespace manager::shop

template <>
struct manager::json::Record<manager::shop::Product> {
  using P = manager::shop::Product;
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
  static constexpr auto fields = std::tuple{
      field("product", &L::product),
      field("entitlement_id", &L::entitlement_id),
      field("purchased_at", &L::purchased_at),
      field("install", &L::install, Rule::Optional),
      field("download", &L::download, Rule::Optional),
  };
};
