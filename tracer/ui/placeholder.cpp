// The tracer window lives in this folder.
