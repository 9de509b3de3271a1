/*
 * Answers an administrator with the cluster status report as JSON; other callers get a 403 and no
 * report.
 */
#include "auth/auth.h"
#include "cluster/status.h"
#include "server/app.h"
#include "server/handlers.h"

namespace mq::server {

void AdminClusterHandler::ClusterStatus(http::Request& req, http::Response& res) {
  if (!auth::GetIsAdmin(req)) {
    http::writeError(res, 403, "admin only");
    return;
  }
  http::writeJSON(res, 200, cluster::ClusterStatusReport(Cluster()));
}

}  // namespace mq::server
