// install-ha: two servers that each run the management node and its
// database become an HA pair. The node that runs it becomes the master
// (its database survives); the other, the slave, is reached over SSH, its
// databases backed up and then overwritten. Numbered tasks in a fixed order:
// network checks, host preparation, my.cnf, accounts, firewall, the initial
// copy and replication both ways, keepalived and the VIP, the platform's
// properties, key login, the suite's scripts and units, the monitor
// started, and a wait for the management node.
#pragma once

#include "banner/task_runner.h"
#include "base/error.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"

namespace nvx {

// The whole installation from checked arguments: the checks and questions
// before the first task, the tasks, the final texts. A refused question
// ends it successfully ("Cancelled.").
Status doInstall(InstallArgs& args, banner::TaskRunner& tasks);

// Task 2: services stopped, the existing installation checked, IPv6 kernel
// parameters, packages, the scripts' directory.
Status prepareHaServices(const InstallArgs& args, SshClient& client);

// Task 14: the platform's unit ordered after keepalived and disabled, the
// monitor enabled and started on both nodes.
Status doStartNimvexHaService(const InstallArgs& args, SshClient& client);

// The tool's log directory on both nodes, owned by the execution user.
Status initializeLoggerDir(const InstallArgs& args, SshClientWrapper& peer);
Status initializeLocalLoggerDir(const InstallArgs& args);
Status initializeRemoteLoggerDir(const InstallArgs& args, SshClientWrapper& peer);

}  // namespace nvx
