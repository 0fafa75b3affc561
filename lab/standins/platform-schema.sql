-- The platform's two databases as a freshly installed management node has
-- them: a version table, the management-node registry, the tables that dumps
-- may leave out, and a little ordinary data.

CREATE DATABASE IF NOT EXISTS nimvex;
CREATE DATABASE IF NOT EXISTS nimvex_rest;
USE nimvex;

CREATE TABLE schema_version (
  version_rank INT NOT NULL,
  installed_rank INT NOT NULL,
  version VARCHAR(50) NOT NULL,
  description VARCHAR(200) NOT NULL,
  script VARCHAR(1000) NOT NULL,
  installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  success TINYINT(1) NOT NULL,
  PRIMARY KEY (version)
) ENGINE=InnoDB;
INSERT INTO schema_version (version_rank, installed_rank, version, description, script, success) VALUES
  (1, 1, '4.6.0', 'base', 'V4.6.0__base.sql', 1),
  (2, 2, '4.7.0', 'upgrade', 'V4.7.0__upgrade.sql', 1),
  (3, 3, '4.8.0', 'upgrade', 'V4.8.0__upgrade.sql', 1);

CREATE TABLE ManagementNodeVO (
  uuid VARCHAR(32) NOT NULL,
  hostName VARCHAR(255) NOT NULL,
  port INT NOT NULL,
  state VARCHAR(32) NOT NULL,
  joinDate TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  heartBeat TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (uuid)
) ENGINE=InnoDB;

-- One row per second per running management node: what a failover keeps.
CREATE TABLE MnHeartbeatVO (
  id BIGINT NOT NULL AUTO_INCREMENT,
  mnUuid VARCHAR(32) NOT NULL,
  hostName VARCHAR(255) NOT NULL,
  seq BIGINT NOT NULL,
  createDate TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (id),
  KEY idxMnSeq (mnUuid, seq)
) ENGINE=InnoDB;

CREATE TABLE ZoneVO (
  uuid VARCHAR(32) NOT NULL,
  name VARCHAR(255) NOT NULL,
  state VARCHAR(32) NOT NULL,
  createDate TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (uuid)
) ENGINE=InnoDB;

CREATE TABLE AccountVO (
  uuid VARCHAR(32) NOT NULL,
  name VARCHAR(255) NOT NULL,
  type VARCHAR(32) NOT NULL,
  PRIMARY KEY (uuid)
) ENGINE=InnoDB;
INSERT INTO AccountVO VALUES ('36c27e8ff05c4780bf6d2fa65700f22e', 'admin', 'SystemAdmin');

CREATE TABLE VmInstanceVO (
  uuid VARCHAR(32) NOT NULL,
  name VARCHAR(255) NOT NULL,
  state VARCHAR(32) NOT NULL,
  cpuNum INT NOT NULL,
  memorySize BIGINT NOT NULL,
  PRIMARY KEY (uuid)
) ENGINE=InnoDB;
INSERT INTO VmInstanceVO VALUES
  ('0b5a4e6e2c3f4b0f9f1d0a1b2c3d4e01', 'web-1', 'Running', 2, 4294967296),
  ('0b5a4e6e2c3f4b0f9f1d0a1b2c3d4e02', 'web-2', 'Running', 2, 4294967296),
  ('0b5a4e6e2c3f4b0f9f1d0a1b2c3d4e03', 'db-1', 'Stopped', 4, 8589934592);

-- Billing records (left out of dumps by skip group 1).
CREATE TABLE BillingVO (id BIGINT NOT NULL AUTO_INCREMENT, resourceUuid VARCHAR(32) NOT NULL,
  spending DOUBLE NOT NULL, createDate TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (id)) ENGINE=InnoDB;
CREATE TABLE DataVolumeBillingVO LIKE BillingVO;
CREATE TABLE PciDeviceBillingVO LIKE BillingVO;
CREATE TABLE PubIpVipBandwidthInBillingVO LIKE BillingVO;
CREATE TABLE PubIpVipBandwidthOutBillingVO LIKE BillingVO;
CREATE TABLE PubIpVmNicBandwidthInBillingVO LIKE BillingVO;
CREATE TABLE PubIpVmNicBandwidthOutBillingVO LIKE BillingVO;
CREATE TABLE RootVolumeBillingVO LIKE BillingVO;
CREATE TABLE VmCPUBillingVO LIKE BillingVO;
CREATE TABLE VmMemoryBillingVO LIKE BillingVO;
INSERT INTO BillingVO (resourceUuid, spending) VALUES
  ('0b5a4e6e2c3f4b0f9f1d0a1b2c3d4e01', 1.5), ('0b5a4e6e2c3f4b0f9f1d0a1b2c3d4e02', 2.25);
INSERT INTO VmCPUBillingVO (resourceUuid, spending) VALUES ('0b5a4e6e2c3f4b0f9f1d0a1b2c3d4e01', 0.5);
INSERT INTO VmMemoryBillingVO (resourceUuid, spending) VALUES ('0b5a4e6e2c3f4b0f9f1d0a1b2c3d4e01', 0.75);

-- Usage history (skip group 2).
CREATE TABLE VmUsageHistoryVO (id BIGINT NOT NULL AUTO_INCREMENT, resourceUuid VARCHAR(32) NOT NULL,
  state VARCHAR(32) NOT NULL, dateInLong BIGINT NOT NULL, PRIMARY KEY (id)) ENGINE=InnoDB;
CREATE TABLE PubIpVmNicBandwidthUsageHistoryVO LIKE VmUsageHistoryVO;
CREATE TABLE RootVolumeUsageHistoryVO LIKE VmUsageHistoryVO;
CREATE TABLE DataVolumeUsageHistoryVO LIKE VmUsageHistoryVO;
CREATE TABLE PciDeviceUsageHistoryVO LIKE VmUsageHistoryVO;
CREATE TABLE PubIpVipBandwidthUsageHistoryVO LIKE VmUsageHistoryVO;
INSERT INTO VmUsageHistoryVO (resourceUuid, state, dateInLong) VALUES
  ('0b5a4e6e2c3f4b0f9f1d0a1b2c3d4e01', 'Running', 1700000000000),
  ('0b5a4e6e2c3f4b0f9f1d0a1b2c3d4e03', 'Stopped', 1700000360000);
INSERT INTO RootVolumeUsageHistoryVO (resourceUuid, state, dateInLong) VALUES
  ('0b5a4e6e2c3f4b0f9f1d0a1b2c3d4e01', 'Ready', 1700000000000);

-- Notifications (skip group 3, with the REST API records below).
CREATE TABLE NotificationVO (uuid VARCHAR(32) NOT NULL, name VARCHAR(255) NOT NULL,
  content TEXT NOT NULL, status VARCHAR(32) NOT NULL, PRIMARY KEY (uuid)) ENGINE=InnoDB;
INSERT INTO NotificationVO VALUES ('5d2f1e7a9b8c4d3e2f1a0b9c8d7e6f01', 'vm-started', 'web-1 started', 'Unread');

USE nimvex_rest;
CREATE TABLE RestAPIVO (uuid VARCHAR(32) NOT NULL, apiMessageName VARCHAR(255) NOT NULL,
  state VARCHAR(32) NOT NULL, result TEXT, PRIMARY KEY (uuid)) ENGINE=InnoDB;
INSERT INTO RestAPIVO VALUES ('7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c01', 'APIQueryVmInstanceMsg', 'Done', '{}');
