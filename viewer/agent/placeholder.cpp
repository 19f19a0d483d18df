// The MIB-II agent lives in this folder.
