// The discovery-configuration endpoints: the list (search, filter, sort, pages), one
// configuration by name, create-or-replace, delete and the manual run. Answers never carry an
// SNMPv3 passphrase (a set one reads as ""); a save that leaves one empty keeps the stored one
// while its subnet and user are unchanged. The handlers keep no state; each is bound in the
// route table with the handles it uses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config_store/discovery_config.hpp"
#include "http/message.hpp"
#include "queue/store.hpp"

namespace corvantis::web::discovery_api {

boost::asio::awaitable<http::Response> list_discovery_configs(config_store::DiscoveryConfigStoreHandle store,
                                                              http::Request request);
boost::asio::awaitable<http::Response> get_discovery_config(config_store::DiscoveryConfigStoreHandle store,
                                                            http::Request request);
boost::asio::awaitable<http::Response> create_discovery_config(config_store::DiscoveryConfigStoreHandle store,
                                                               http::Request request);
boost::asio::awaitable<http::Response> delete_discovery_config(config_store::DiscoveryConfigStoreHandle store,
                                                               http::Request request);
boost::asio::awaitable<http::Response> run_discovery_config(config_store::DiscoveryConfigStoreHandle store,
                                                            std::shared_ptr<queue::QueueStore> queue,
                                                            http::Request request);

}  // namespace corvantis::web::discovery_api
