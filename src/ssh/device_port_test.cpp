/*
 * Builds one profile and one device in memory and checks what the converters make of them, without
 * a store or a network.
 */
#include "ssh/device_port.hpp"

#include <gtest/gtest.h>

namespace corvantis::operator_actions {
namespace device_port_test {

TEST(DevicePort, ProfilesAndDevicesAsTheActionsSeeThem) {
  profiles::ProfileFile p;
  p.profile.name = "edge";
  profiles::MetricSpecSshCommand config;
  config.command = "show configuration";
  profiles::MetricSpecSshCommand running;
  running.command = "show running-config";
  // Differs from `running` only in the flag: a disabled metric must stay in the converted list,
  // marked as disabled, not be dropped.
  profiles::MetricSpecSshCommand off = running;
  off.enabled = false;
  profiles::MetricSpecDetailed snmp;
  snmp.oid = "1.3.6.1.2.1.1.3.0";
  snmp.enabled = false;
  // The names are given unsorted, while the indexes checked below follow name order: 0off, a, b,
  // descr, uptime. So descr is at 3 and uptime at 4, and a new name can shift them.
  p.metrics.poll = {{"b", config}, {"a", running}, {"0off", off}, {"uptime", snmp}, {"descr", std::string("1.3.6.1.2.1.1.1.0")}};
  profiles::ServiceCheckSpec web;
  web.name = "web";
  web.target = "192.0.2.1";
  web.timeout_ms = 500;
  web.enabled = false;
  p.service_checks.checks = {web};

  ActionProfile a = action_profile(p);
  EXPECT_EQ(a.name, "edge");
  EXPECT_EQ(backup_command(a), "show running-config");
  ASSERT_EQ(a.metrics.size(), 5u);
  EXPECT_EQ(a.metrics[0].name, "0off");
  EXPECT_FALSE(a.metrics[0].enabled);
  EXPECT_EQ(a.metrics[3].kind, ProfileMetric::Kind::Oid);  // "descr", the bare OID form
  EXPECT_EQ(a.metrics[4].kind, ProfileMetric::Kind::Snmp);
  EXPECT_FALSE(a.metrics[4].enabled);
  ASSERT_EQ(a.service_checks.size(), 1u);
  EXPECT_EQ(a.service_checks[0].target, "192.0.2.1");
  EXPECT_EQ(a.service_checks[0].timeout_ms, 500u);
  EXPECT_FALSE(a.service_checks[0].enabled);

  devices::Device d;
  d.facts.ip = "192.0.2.7";
  d.enabled = false;
  d.profile = "edge";
  // Port 2222 differs from the usual SSH port 22, so a conversion that lost the port would fail
  // the check below.
  d.ssh_credentials = devices::SshCredentials{"ops", SshPassword{"pw"}, 2222, "SHA256:x"};
  ActionDevice ad = action_device(d);
  EXPECT_EQ(ad.ip, "192.0.2.7");
  EXPECT_FALSE(ad.enabled);
  EXPECT_EQ(ad.profile, "edge");
  ASSERT_TRUE(ad.ssh_credentials.has_value());
  EXPECT_EQ(ad.ssh_credentials->port, 2222);
  EXPECT_EQ(ad.ssh_credentials->known_host_key, "SHA256:x");
}

}  // namespace device_port_test
}  // namespace corvantis::operator_actions
