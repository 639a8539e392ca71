namespace tolvane { const char* build_version() { return "0.14.1"; } }
