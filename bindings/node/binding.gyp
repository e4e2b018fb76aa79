{
  "targets": [
    {
      "target_name": "vesk",
      "sources": ["src/addon.cc"],
      "include_dirs": ["<!(node -p \"require('node-addon-api').include_dir\")"],
      "defines": ["NAPI_VERSION=8", "NODE_ADDON_API_DISABLE_CPP_EXCEPTIONS"],
      "cflags_cc": ["-std=c++20", "<!@(pkg-config --cflags veskc vesk_native)"],
      "cflags_cc!": ["-std=gnu++17", "-std=gnu++14"],
      "libraries": [
        "<!@(pkg-config --libs veskc vesk_native)",
        "-Wl,-rpath,<!(pkg-config --variable=libdir veskc)"
      ]
    }
  ]
}
