// Finds libveskc and libvesk_native through pkg-config (PKG_CONFIG_PATH
// pointing at an installed prefix's lib/pkgconfig, or the system's).
fn main() {
    for (name, version) in [("veskc", "0.1"), ("vesk_native", "0.1")] {
        let lib = pkg_config::Config::new()
            .atleast_version(version)
            .probe(name)
            .unwrap_or_else(|e| panic!("{name} not found with pkg-config: {e}"));
        // Dependents read it as DEP_VESKC_<NAME>_LIBDIR, e.g. for an rpath.
        if let Some(dir) = lib.link_paths.first() {
            println!("cargo:{}_libdir={}", name, dir.display());
        }
    }
    println!("cargo:rerun-if-env-changed=PKG_CONFIG_PATH");
}
