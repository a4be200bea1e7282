# The 53C710 program of the 53c7xx driver, assembled by the emulator's SCRIPTS assembler
# (emulator/tools/scripts-asm.cpp) into the header that the driver and the emulator's tests
# include: the program words, its relocation and symbol tables and its entry offsets.
set(SCRIPTS_DIR ${CMAKE_BINARY_DIR}/scripts)
set(NCR53C7XX_SCRIPT_SOURCE ${CMAKE_SOURCE_DIR}/drivers/scsi/53c7xx.scr)
set(NCR53C7XX_SCRIPT_HEADER ${SCRIPTS_DIR}/53c7xx_script.h)
add_custom_command(OUTPUT ${NCR53C7XX_SCRIPT_HEADER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SCRIPTS_DIR}
    COMMAND ruze-scripts-asm ${NCR53C7XX_SCRIPT_SOURCE} ${NCR53C7XX_SCRIPT_HEADER} ncr53c7xx_script
    DEPENDS ruze-scripts-asm ${NCR53C7XX_SCRIPT_SOURCE}
    COMMENT "Assembling the 53C710 SCRIPTS program"
    VERBATIM)
add_custom_target(ncr53c7xx_script ALL DEPENDS ${NCR53C7XX_SCRIPT_HEADER})

# The ncr53c770 driver's SCRIPT and SCRIPTH areas.
set(NCR53C770_SCRIPT_SOURCE ${CMAKE_SOURCE_DIR}/drivers/scsi/ncr53c770.scr)
set(NCR53C770_SCRIPT_HEADER ${SCRIPTS_DIR}/ncr53c770_scripts.h)
add_custom_command(OUTPUT ${NCR53C770_SCRIPT_HEADER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SCRIPTS_DIR}
    COMMAND ruze-scripts-asm ${NCR53C770_SCRIPT_SOURCE} ${NCR53C770_SCRIPT_HEADER} ncr53c770_scripts
    DEPENDS ruze-scripts-asm ${NCR53C770_SCRIPT_SOURCE}
    COMMENT "Assembling the 53C770 SCRIPTS areas"
    VERBATIM)
add_custom_target(ncr53c770_scripts ALL DEPENDS ${NCR53C770_SCRIPT_HEADER})
