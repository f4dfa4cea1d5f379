// The fake shop's server loop starts on a thread of its own; a shop stopped before that loop runs
// never stops (cpp-httplib ignores the stop), and its destructor waits forever. One answered request
// proves the loop runs.
#pragma once

#include "fake_shop.h"
#include "shop/http_client.h"

namespace manager::testing {

inline void wait_until_serving(FakeShop& shop) {
  const shop::HttpClient client(shop::download_client_config(FakeShop::ca_file()));
  shop::Request request;
  request.url = shop.base_url() + "/serving";
  (void)client.send(request);
  shop.clear_requests();
}

}  // namespace manager::testing
