// The profile endpoints: the list (search, sort, page), one profile by name, the
// create-or-replace with every check of the document, and the delete. A write reloads the
// active profile set at once, so devices move to the profile that now matches them. The
// handlers keep no state; each is bound in the route table with the handles it uses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "auth/store.hpp"
#include "http/message.hpp"
#include "profiles/profile_set.hpp"
#include "profiles/reload.hpp"
#include "profiles/store.hpp"
#include "queue/store.hpp"

namespace corvantis::web::profiles_api {

// What a profile write needs: the store, the active set and what a reload re-checks.
struct ProfileWrite {
  profiles::ProfileStoreHandle store;
  profiles::ProfileSetHandle set;
  profiles::DeviceAddressLister devices;
  std::shared_ptr<queue::QueueProducer> queue;
  auth::AuthStoreHandle auth;
};

boost::asio::awaitable<http::Response> list_profiles(profiles::ProfileStoreHandle store, http::Request request);
boost::asio::awaitable<http::Response> get_profile(profiles::ProfileStoreHandle store, http::Request request);
boost::asio::awaitable<http::Response> upsert_profile(ProfileWrite deps, http::Request request);
boost::asio::awaitable<http::Response> delete_profile(ProfileWrite deps, http::Request request);

}  // namespace corvantis::web::profiles_api
