# Every fuzz target: velto_add_fuzz_target(NAME SOURCE... [LIBS library...]).
# Sources are named relative to fuzz/ or from the project root. fuzz/ builds a
# libFuzzer program of each; tests/robustness builds them all into the replay
# test of the kept findings. One call per target, nothing else here.
velto_add_fuzz_target(patch_document patch_document.cpp LIBS velto_engine velto_node_lists)
velto_add_fuzz_target(port_list port_list.cpp LIBS velto_core)
velto_add_fuzz_target(guide_script guide_script.cpp LIBS velto_core)
velto_add_fuzz_target(color_grid color_grid.cpp LIBS velto_core)
velto_add_fuzz_target(color_pairs color_pairs.cpp LIBS velto_core)
velto_add_fuzz_target(model_list model_list.cpp LIBS velto_models OpenSSL::Crypto)
velto_add_fuzz_target(exif exif.cpp)
velto_add_fuzz_target(xmp_container xmp_container.cpp)
velto_add_fuzz_target(font font.cpp LIBS velto_core)
velto_add_fuzz_target(icc_extract icc_extract.cpp)
velto_add_fuzz_target(decode_stb decode_stb.cpp)
velto_add_fuzz_target(decode_tiff decode_tiff.cpp)
velto_add_fuzz_target(decode_exr decode_exr.cpp)
velto_add_fuzz_target(decode_webp decode_webp.cpp)
velto_add_fuzz_target(decode_psd decode_psd.cpp)
velto_add_fuzz_target(decode_heif decode_heif.cpp)
velto_add_fuzz_target(decode_raw decode_raw.cpp)
velto_add_fuzz_target(model_archive model_archive.cpp LIBS velto_platform)
velto_add_fuzz_target(http_headers http_headers.cpp LIBS velto_models)
velto_add_fuzz_target(uxpaddon_convert uxpaddon_convert.cpp ${PROJECT_SOURCE_DIR}/tests/uxpaddon/fake_host.cpp
                      ${PROJECT_SOURCE_DIR}/uxpaddon/player.cpp LIBS velto_uxpaddon nlohmann_json::nlohmann_json)
