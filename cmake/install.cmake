# What `cmake --install` (and `make install`) puts below the prefix: the
# binary, its manual page, the bash, zsh and fish completions written by
# gen_completions (app/tolvasp/cli) and the documentation. Included from the root
# CMakeLists.txt after app/tolvasp. Destinations are relative, so the prefix
# can be changed at install time (cmake --install --prefix).
include(GNUInstallDirs)

install(TARGETS tolvasp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/doc/tolvasp.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian's zsh searches share/zsh/vendor-completions for the prefix /usr;
# other prefixes keep the same relative path (README says how to add it to
# fpath).
set(tolvasp_completions ${PROJECT_BINARY_DIR}/completions)
install(FILES ${tolvasp_completions}/bash/tolvasp
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${tolvasp_completions}/zsh/_tolvasp
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${tolvasp_completions}/fish/tolvasp.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)

install(FILES ${PROJECT_SOURCE_DIR}/doc/history_format.md
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
