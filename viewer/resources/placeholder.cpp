// Resource ids and icons of the viewer live in this folder.
