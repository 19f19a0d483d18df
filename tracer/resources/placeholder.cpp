// Resource ids and icons of the tracer live in this folder.
