// TEST FIXTURE ONLY. The tables the Cassandra stores read, declared once for every test and
// benchmark that answers them from the CQL fixture: the columns as the stores' schema creates
// them, in the order a SELECT * would return them, with the rows a test states.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cql/test_fixture_server.hpp"

namespace corvantis::cql::testing {

using Columns = std::vector<std::pair<std::string, DataType>>;
using Rows = std::vector<std::vector<Value>>;

// A column type without parameters.
DataType type_of(TypeId id);

// The alert store's tables.
const Columns& alerts_columns();
const Columns& alert_comments_columns();
const Columns& alert_operator_states_columns();
const Columns& alert_comment_attachments_columns();
// The metric store's tables.
const Columns& device_metric_history_columns();
const Columns& device_metrics_columns();

FixtureTable alerts_table(Rows rows = {});
FixtureTable alert_comments_table(Rows rows = {});
FixtureTable alert_operator_states_table(Rows rows = {});
FixtureTable alert_comment_attachments_table(Rows rows = {});
FixtureTable device_metric_history_table(Rows rows = {});
FixtureTable device_metrics_table(Rows rows = {});

}  // namespace corvantis::cql::testing
