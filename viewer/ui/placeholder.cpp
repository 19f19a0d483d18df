// The viewer window lives in this folder.
