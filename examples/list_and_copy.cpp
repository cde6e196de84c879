// list_and_copy FILE STREAM OUT: lists every entry of FILE and its title, author and times, reads
// the stream at STREAM and writes it, with FILE's root class id and document properties (the
// title marked as a copy), into a new compound file OUT as "Copy/Data". The C++ interface
// (lmolefio.hpp) in a few lines; print_tree.c does the listing in C.
#include "lmolefio.hpp"

#include <iostream>

int main(int argc, char **argv) {
  if (argc != 4) {
    std::cerr << "usage: list_and_copy FILE STREAM OUT\n";
    return 2;
  }
  try {
    const lmolefio::File file = lmolefio::File::open(argv[1]);
    for (const lmolefio::WalkEntry &item : file.walk())
      std::cout << std::string(static_cast<size_t>(item.depth) * 2, ' ') << item.path << "  "
                << item.entry.size << '\n';

    lmolefio::DocumentProperties props = file.document_properties();
    std::cout << "title: " << props.title().value_or("(none)") << '\n'
              << "author: " << props.author().value_or("(none)") << '\n';
    if (const std::optional<lmolefio::time_point> created = props.created())
      std::cout << "created: " << lmolefio::time_text(*created) << '\n';
    if (const std::optional<lmolefio::duration> edited = props.edit_time())
      std::cout << "edited for: " << lmolefio::duration_text(*edited) << '\n';

    const std::vector<std::uint8_t> bytes = file.read_all(argv[2]);

    lmolefio::Writer out = lmolefio::Writer::create(argv[3]);
    out.create_storage("/Copy");
    out.create_stream("/Copy/Data", bytes);
    lmolefio::EntryMeta root;
    root.class_id = file.root().class_id;
    out.set_meta("/", root, lmolefio::meta_field::class_id);
    props.set(lmolefio::doc_property::title, "Copy of " + props.title().value_or(argv[1]));
    out.set_document_properties(props);
    out.commit();
    std::cout << "copied " << bytes.size() << " bytes to " << argv[3] << '\n';
  } catch (const lmolefio::error &e) {
    std::cerr << "list_and_copy: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
