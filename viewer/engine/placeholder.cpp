// The connection-table engine lives in this folder.
