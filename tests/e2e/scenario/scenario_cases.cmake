# The scenario cases on one target: a file of presses and faults (with its power cut),
# a four-day slice of the generated year (seed 7), presses across power cuts and a reset
# while the access point is away, each replayed by the runner in a world of its own. Device time follows the world's time
# scale on both targets.
function(doorbell_scenario_cases target host_build qemu_build labels)
  set(runner ${PROJECT_SOURCE_DIR}/world/scenario/doorbell_scenario.py)
  set(dir ${PROJECT_SOURCE_DIR}/tests/e2e/scenario)
  set(args --target ${target} --build-dir ${host_build})
  set(file press_and_faults)
  if(qemu_build)
    list(APPEND args --qemu-build ${qemu_build})
  endif()
  add_test(NAME scenario.${target}.${file}
    COMMAND ${Python3_EXECUTABLE} ${runner} run ${dir}/${file}.json ${args})
  add_test(NAME scenario.${target}.year_slice
    COMMAND ${Python3_EXECUTABLE} ${dir}/year_slice.py ${args})
  add_test(NAME scenario.${target}.power_cut_between_presses
    COMMAND ${Python3_EXECUTABLE} ${runner} run ${dir}/power_cut_between_presses.json ${args})
  # Started while the access point is away: joined once it is back, presses taken again.
  add_test(NAME scenario.${target}.reset_during_outage
    COMMAND ${Python3_EXECUTABLE} ${dir}/build_access_point.py ${dir}/reset_during_outage.json ${args})
  set_tests_properties(scenario.${target}.${file} scenario.${target}.year_slice
    scenario.${target}.power_cut_between_presses scenario.${target}.reset_during_outage PROPERTIES
    LABELS "${labels}" SKIP_RETURN_CODE 77 TIMEOUT 300 PROCESSORS 2
    # One at a time on a target: two QEMU boots at once on a small, busy machine can
    # outlast the link's bound on the first network-processor call.
    RESOURCE_LOCK scenario_${target})
endfunction()
